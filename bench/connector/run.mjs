#!/usr/bin/env node
// The connector as an AI client meets it, timed with the real MCP client SDK:
// spawn to initialized, and get_secret and list_secrets round trips, in bridge
// mode (qm-test-server holds the unlocked vault) and in local mode (a vault
// opened with QUELMORA_PASSWORD), with a short audit log and with one of
// 5,000 entries, daily limit on and off. Every call appends an audit entry,
// which costs key derivations (Argon2id, 64 MiB), so one derivation is timed
// in the same run as the yardstick (vault_bench's BM_DeriveKey). Not a test:
// nothing passes or fails here.
//
//   node bench/connector/run.mjs [build-dir]     (default: build)
// Environment: ROUNDS (default 7) calls per figure, SPAWNS (default 7).
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = path.resolve(process.argv[2] || path.join(here, '../../build'));
process.env.QM_BIN_DIR = path.join(build, 'bin');
const { seedVault, startServer } = await import('../../tests/js/lib/harness.mjs');
const { connectClient, runConnector, tempFolder, writePolicy } = await import('../../tests/js/lib/connector.mjs');

const ROUNDS = Number(process.env.ROUNDS || 7);
const SPAWNS = Number(process.env.SPAWNS || 7);
const PASSWORD = 'bench-pw';
const SECRET = 'OPENAI_API_KEY';

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = () => Number(process.hrtime.bigint()) / 1e6;

function deriveBaseline() {
  const out = execFileSync(path.join(build, 'bin', 'vault_bench'),
    ['--benchmark_filter=^BM_DeriveKey', '--benchmark_format=json'], { encoding: 'utf8' });
  const run = JSON.parse(out).benchmarks.find((b) => b.name.startsWith('BM_DeriveKey'));
  const factor = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 }[run.time_unit];
  return run.real_time * factor;
}

function fillAudit(vault, count) {
  // The environment the SDK client gives the connector (no USERNAME or
  // COMPUTERNAME here): the same pass phrase.
  execFileSync(path.join(build, 'bin', 'qm-audit-fill'), [vault, String(count)], { env: { PATH: process.env.PATH } });
}

async function timeSpawn(vault, env) {
  const times = [];
  for (let i = 0; i < SPAWNS; i++) {
    const t0 = ms();
    const c = await connectClient(vault, env);
    times.push(ms() - t0);
    await c.close();
  }
  return median(times);
}

async function timeCalls(vault, env, tool) {
  const c = await connectClient(vault, env);
  try {
    const args = tool === 'get_secret' ? { name: SECRET } : {};
    await c.client.callTool({ name: tool, arguments: args });  // warm-up
    const times = [];
    for (let i = 0; i < ROUNDS; i++) {
      const t0 = ms();
      await c.client.callTool({ name: tool, arguments: args });
      times.push(ms() - t0);
    }
    return median(times);
  } finally {
    await c.close();
  }
}

const rows = [];
function row(mode, what, log, limit, value, derive, derivations) {
  rows.push({ mode, what, log, limit, ms: value.toFixed(1), derive_ms: derive.toFixed(1),
    x_derive: (value / derive).toFixed(2),
    beyond_derivations_ms: derivations === null ? '' : (value - derivations * derive).toFixed(1) });
}

// The machine may be shared: one derivation is timed again right before each
// group of figures, and the group's ratios are taken against it.
async function measure(mode, vault, env) {
  for (const [log, fill] of [['short', 0], ['5000', 5000]]) {
    for (const [limit, dailyLimit] of [['on', 1000000], ['0', 0]]) {
      await writePolicy(vault, { auto_allow: [SECRET], daily_limit: dailyLimit, allow_site_passwords: true });
      const derive = deriveBaseline();
      if (fill) fillAudit(vault, fill);
      row(mode, 'get_secret', log, limit, await timeCalls(vault, env, 'get_secret'), derive, 2);
      if (fill) fillAudit(vault, fill);
      row(mode, 'list_secrets', log, limit, await timeCalls(vault, env, 'list_secrets'), derive, 2);
    }
  }
  const derive = deriveBaseline();
  row(mode, 'spawn to initialized', '-', '-', await timeSpawn(vault, env), derive, mode === 'local' ? 1 : null);
}


// Local mode: a vault that init-test wrote.
const folder = await tempFolder('qm-bench-');
try {
  const made = await runConnector(['init-test', folder.vault, PASSWORD]);
  if (made.code !== 0) throw new Error(made.stderr);
  await measure('local', folder.vault, { QUELMORA_PASSWORD: PASSWORD, QUELMORA_AGENT_NAME: 'bench' });
} finally {
  await folder.done();
}

// Bridge mode: the main program's server with the vault unlocked.
const server = await startServer();
try {
  await seedVault(server, PASSWORD, [{ title: SECRET, password: 'v-bench', agent_allow: true }]);
  await server.api('/api/unlock', { password: PASSWORD });
  await measure('bridge', server.vault, { QUELMORA_BRIDGE_PORT: String(server.port), QUELMORA_AGENT_NAME: 'bench' });
} finally {
  await server.stop();
}

console.table(rows);
console.log(`(median of ${ROUNDS} calls, ${SPAWNS} spawns; x_derive = time / one derivation timed just before; ` +
  'beyond_derivations_ms = time minus the derivations the call must make: 2 per call, 1 at a local start)');
console.log(`load average: ${(await import('node:os')).loadavg().map((x) => x.toFixed(1)).join(' ')}`);
