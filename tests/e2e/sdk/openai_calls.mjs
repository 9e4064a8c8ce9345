// Calls the gateway with the OpenAI client library as Codex-like agents do, and prints what
// the library made of the reply as one JSON line.
// Usage: node openai_calls.mjs <scenario> <base URL of the gateway's openai route>
import OpenAI from "openai";
import { runScenario } from "./run_scenario.mjs";

const [scenario, baseURL] = process.argv.slice(2);
const client = new OpenAI({ apiKey: "ykyzez-omhk-izf-te", baseURL, maxRetries: 0, timeout: 60000 });

const weatherParams = { type: "object", properties: { city: { type: "string" } }, required: ["city"] };
const chatTools = [{ type: "function", function: { name: "get_weather", description: "Weather of a city", parameters: weatherParams } }];
const responsesTools = [{ type: "function", name: "get_weather", description: "Weather of a city", parameters: weatherParams }];
const messages = [{ role: "user", content: "What is the weather in Paris?" }];

async function chatWhole() {
  const r = await client.chat.completions.create({ model: "sdk-model", messages, tools: chatTools });
  const m = r.choices[0].message;
  return {
    text: m.content,
    finish: r.choices[0].finish_reason,
    calls: (m.tool_calls ?? []).map((c) => ({ id: c.id, name: c.function.name, args: JSON.parse(c.function.arguments) })),
    usage: r.usage,
  };
}

async function chatStream() {
  const stream = await client.chat.completions.create({
    model: "sdk-model", messages, tools: chatTools, stream: true, stream_options: { include_usage: true },
  });
  let text = "";
  let finish = null;
  let usage = null;
  let chunks = 0;
  const calls = [];
  for await (const chunk of stream) {
    chunks++;
    if (chunk.usage) usage = chunk.usage;
    const choice = chunk.choices[0];
    if (!choice) continue;
    if (choice.delta?.content) text += choice.delta.content;
    for (const tc of choice.delta?.tool_calls ?? []) {
      calls[tc.index] ??= { id: "", name: "", args: "" };
      if (tc.id) calls[tc.index].id = tc.id;
      if (tc.function?.name) calls[tc.index].name = tc.function.name;
      if (tc.function?.arguments) calls[tc.index].args += tc.function.arguments;
    }
    if (choice.finish_reason) finish = choice.finish_reason;
  }
  return { text, finish, usage, chunks, calls: calls.map((c) => ({ ...c, args: JSON.parse(c.args) })) };
}

function outputSummary(output) {
  return output.map((item) => {
    if (item.type === "message") return { type: item.type, text: item.content.map((p) => p.text).join("") };
    if (item.type === "function_call") return { type: item.type, call_id: item.call_id, name: item.name, args: JSON.parse(item.arguments) };
    return { type: item.type };
  });
}

async function responsesStream() {
  const stream = await client.responses.create({
    model: "sdk-model", instructions: "Be brief.", input: messages, tools: responsesTools, stream: true,
  });
  const events = [];
  let text = "";
  let completed = null;
  for await (const ev of stream) {
    events.push(ev.type);
    if (ev.type === "response.output_text.delta") text += ev.delta;
    if (ev.type === "response.completed") completed = ev.response;
  }
  return { events, text, status: completed?.status, output: outputSummary(completed?.output ?? []), usage: completed?.usage ?? null };
}

async function responsesWhole() {
  const r = await client.responses.create({
    model: "sdk-model", input: messages, tools: responsesTools,
  });
  return { object: r.object, status: r.status, text: r.output_text, output: outputSummary(r.output), usage: r.usage ?? null };
}

async function responsesRefused() {
  try {
    await client.responses.create({ model: "sdk-model", input: "hi", stream: true });
    return { thrown: false };
  } catch (e) {
    return { thrown: true, status: e.status, message: e.message, error: e.error ?? null };
  }
}

await runScenario({ chatWhole, chatStream, responsesStream, responsesWhole, responsesRefused }, scenario);
