// Runs the named scenario and prints its result as one JSON line; a failure prints
// {"failed": ...} and sets a non-zero exit status.
export async function runScenario(scenarios, name) {
  try {
    const run = scenarios[name];
    if (!run) throw new Error(`unknown scenario ${name}`);
    console.log(JSON.stringify(await run()));
  } catch (e) {
    console.log(JSON.stringify({ failed: String(e?.stack ?? e), status: e?.status ?? null }));
    process.exitCode = 1;
  }
}
