// Calls the gateway with the Anthropic client library as Claude Code-like agents do, and
// prints what the library made of the reply as one JSON line.
// Usage: node anthropic_calls.mjs <scenario> <base URL of the gateway's anthropic route>
import Anthropic from "@anthropic-ai/sdk";
import { runScenario } from "./run_scenario.mjs";

const [scenario, baseURL] = process.argv.slice(2);
// The raw reply text too: the library drops events it has no use for ("ping").
let rawReply = Promise.resolve("");
const teeFetch = async (url, init) => {
  const res = await fetch(url, init);
  rawReply = res.clone().text();
  return res;
};
const client = new Anthropic({ apiKey: "ykyzez-omhk-izf-te", baseURL, maxRetries: 0, timeout: 60000, fetch: teeFetch });

const request = {
  model: "sdk-model",
  max_tokens: 256,
  system: [{ type: "text", text: "Be brief." }],
  messages: [{ role: "user", content: "What is the weather in Paris?" }],
  tools: [{
    name: "get_weather",
    description: "Weather of a city",
    input_schema: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
  }],
};

function contentSummary(content) {
  return content.map((b) => {
    if (b.type === "text") return { type: b.type, text: b.text };
    if (b.type === "tool_use") return { type: b.type, id: b.id, name: b.name, input: b.input };
    return { type: b.type };
  });
}

async function messagesWhole() {
  const m = await client.messages.create(request);
  return { type: m.type, role: m.role, stop_reason: m.stop_reason, usage: m.usage, content: contentSummary(m.content) };
}

async function messagesStream() {
  const stream = client.messages.stream(request);
  const events = [];
  for await (const ev of stream) {
    const e = { type: ev.type };
    if ("index" in ev) e.index = ev.index;
    if (ev.type === "content_block_start") e.block = ev.content_block.type;
    if (ev.type === "content_block_delta") e.delta = ev.delta.type;
    if (ev.type === "message_delta") {
      e.stop_reason = ev.delta.stop_reason;
      e.usage = ev.usage;
    }
    events.push(e);
  }
  const m = await stream.finalMessage();
  const rawEvents = (await rawReply).split("\n").filter((l) => l.startsWith("event: ")).map((l) => l.slice(7));
  return { events, rawEvents, stop_reason: m.stop_reason, usage: m.usage, content: contentSummary(m.content) };
}

await runScenario({ messagesWhole, messagesStream }, scenario);
