// The connector in bridge mode with the real MCP client SDK: the main
// program's server (qm-test-server on a free port) holds the unlocked vault
// and answers the connector's bridge calls; confirmations are decided
// through the server's API and the connector's command line; the server's
// audit view then shows what the connector recorded. The server is given
// USERNAME and COMPUTERNAME as Windows sets them, while the SDK client starts
// the connector without them: both must arrive at the same audit pass phrase.
import assert from 'node:assert/strict';
import { realpath } from 'node:fs/promises';
import os from 'node:os';
import { after, before, describe, it } from 'node:test';
import { seedVault, startServer } from './lib/harness.mjs';
import {
  TOOLS, closedPort, connectClient, getSecret, refusal, runConnector, textOf, writePolicy,
} from './lib/connector.mjs';

const PASSWORD = 'мост-пароль';
const NOT_AVAILABLE = { code: -32008, message: 'record is not available to agents (flag or category)' };

const ENTRIES = [
  { title: 'API_KEY', password: 'v-api', agent_allow: true },
  { title: 'KEY_B', password: 'v-b', agent_allow: true },
  { title: 'KEY_C', password: 'v-c', agent_allow: true },
  { title: 'KEY_D', password: 'v-d', agent_allow: true },
  { title: 'HIDDEN', password: 'v-hidden', agent_allow: false },
  { title: 'SITE', password: 'v-site', url: 'https://example.test/login', agent_allow: true },
];

function confirmationId(refused) {
  assert.equal(refused.code, -32003, refused.message);
  const id = refused.message.match(/^confirmation required: request (req-\d+-[0-9a-f]{16})$/)?.[1];
  assert.ok(id, refused.message);
  return id;
}

describe('connector, bridge mode', () => {
  let server;
  let token;
  const env = (agent, extra = {}) => ({
    QUELMORA_BRIDGE_PORT: String(server.port), QUELMORA_AGENT_NAME: agent, ...extra,
  });
  const unlock = async () => {
    token = (await server.api('/api/unlock', { password: PASSWORD })).token;
    assert.ok(token);
  };

  before(async () => {
    server = await startServer({ env: { USERNAME: os.userInfo().username, COMPUTERNAME: os.hostname() } });
    await seedVault(server, PASSWORD, ENTRIES);
    await unlock();
  });
  after(async () => { await server?.stop(); });

  it('lists, gets, asks and obeys the decisions of the running program', async () => {
    await writePolicy(server.vault, { auto_allow: ['API_KEY'] });
    const c = await connectClient(server.vault, env('bridge-sdk'));
    try {
      assert.deepEqual(c.client.getServerVersion(), { name: 'quelmora-agent', version: '0.2.0' });
      assert.deepEqual((await c.client.listTools()).tools, TOOLS);
      // ping is no method here; the next call still works.
      assert.deepEqual(await refusal(c.client.ping()), { code: -32601, message: 'unknown method: ping' });

      // The site password is outside the default policy; HIDDEN is not shared.
      const listed = await c.client.callTool({ name: 'list_secrets', arguments: {} });
      assert.deepEqual(listed.content, [{ type: 'text', text: '{"secrets":["API_KEY","KEY_B","KEY_C","KEY_D"]}' }]);
      assert.equal(textOf(await getSecret(c, 'API_KEY')), 'v-api');
      assert.deepEqual(await refusal(getSecret(c, 'HIDDEN')), NOT_AVAILABLE);
      assert.deepEqual(await refusal(getSecret(c, 'SITE')), NOT_AVAILABLE);
      assert.deepEqual(await refusal(getSecret(c, 'nope')), NOT_AVAILABLE);

      // Approved in the program's window (its API), approved and denied on
      // the command line.
      const idB = confirmationId(await refusal(getSecret(c, 'KEY_B')));
      const approved = await server.api('/api/agent-approve', { token, id: idB });
      assert.equal(approved.ok, true, JSON.stringify(approved));
      assert.equal(textOf(await getSecret(c, 'KEY_B')), 'v-b');

      const idC = confirmationId(await refusal(getSecret(c, 'KEY_C')));
      const cli = await runConnector(['approve', idC, '--vault', server.vault]);
      assert.equal(cli.stdout.toString(), 'approved: KEY_C for bridge-sdk\n');
      assert.equal(cli.code, 0, cli.stderr);
      assert.equal(textOf(await getSecret(c, 'KEY_C')), 'v-c');

      const idD = confirmationId(await refusal(getSecret(c, 'KEY_D')));
      const denied = await runConnector(['deny', idD, '--vault', server.vault]);
      assert.equal(denied.stdout.toString(), 'denied: KEY_D for bridge-sdk\n');
      const again = await refusal(getSecret(c, 'KEY_D'));
      assert.equal(again.code, -32004);
      assert.match(again.message, /^denied by user, retry in \d+s$/);

      // A locked vault offers nothing, not even what is allowed.
      await server.api('/api/lock', { token });
      try {
        assert.deepEqual(await refusal(getSecret(c, 'API_KEY')), NOT_AVAILABLE);
        const none = await c.client.callTool({ name: 'list_secrets', arguments: {} });
        assert.equal(textOf(none), '{"secrets":[]}');
      } finally {
        await unlock();
      }
      assert.equal(textOf(await getSecret(c, 'API_KEY')), 'v-api');
    } finally {
      await c.close();
    }
    assert.equal(c.stderr(), '');

    // Every answer is in the log that the program reads.
    const audit = await server.api('/api/agent-audit', { token });
    const rows = audit.entries.filter((e) => e.agent === 'bridge-sdk').map((e) => `${e.tool} ${e.secret} ${e.result}`);
    assert.deepEqual(rows, [
      'list_secrets - granted',
      'get_secret API_KEY granted',
      'get_secret HIDDEN category_denied',
      'get_secret SITE category_denied',
      'get_secret nope category_denied',
      'get_secret KEY_B pending_confirmation',
      'get_secret KEY_B granted',
      'get_secret KEY_C pending_confirmation',
      'get_secret KEY_C granted',
      'get_secret KEY_D pending_confirmation',
      'get_secret KEY_D denied_by_user',
      'get_secret API_KEY category_denied',
      'list_secrets - granted',
      'get_secret API_KEY granted',
    ]);
    for (const e of audit.entries) assert.match(e.ts, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  });

  it('counts the refusals against the daily limit', async () => {
    await writePolicy(server.vault, { auto_allow: ['API_KEY'], daily_limit: 1 });
    const c = await connectClient(server.vault, env('limited'));
    try {
      assert.equal(textOf(await getSecret(c, 'API_KEY')), 'v-api');
      assert.deepEqual(await refusal(getSecret(c, 'API_KEY')), { code: -32005, message: 'daily limit exceeded (1/1)' });
      assert.deepEqual(await refusal(getSecret(c, 'API_KEY')), { code: -32005, message: 'daily limit exceeded (2/1)' });
    } finally {
      await c.close();
    }
    // Another agent has a count of its own.
    const other = await connectClient(server.vault, env('unlimited'));
    try {
      assert.equal(textOf(await getSecret(other, 'API_KEY')), 'v-api');
    } finally {
      await other.close();
    }
    const stats = await server.api('/api/agent-stats', { token });
    const limited = stats.agents.find((a) => a.agent === 'limited');
    assert.deepEqual(limited, { agent: 'limited', total: 3, granted: 1, denied: 0 });
  });

  it('checks the process that started it in strict mode', async () => {
    const rows = [
      // The SDK client runs in node, which started the connector.
      [['node'], null],
      [['NODE'], null],
      [[await realpath(process.execPath)], null],
      [['code.exe'], { code: -32006, message: 'process not allowed: node' }],
      // An entry that is only the end of the name admits nothing.
      [['ode'], { code: -32006, message: 'process not allowed: node' }],
    ];
    for (const [allowed, expected] of rows) {
      await writePolicy(server.vault, { auto_allow: ['API_KEY'], process_check: 'Strict', allowed_processes: allowed });
      const c = await connectClient(server.vault, env('strict'));
      try {
        if (expected) {
          assert.deepEqual(await refusal(getSecret(c, 'API_KEY')), expected, allowed.join());
        } else {
          assert.equal(textOf(await getSecret(c, 'API_KEY')), 'v-api', allowed.join());
        }
      } finally {
        await c.close();
      }
    }
  });

  it('offers nothing when the program does not answer', async () => {
    await writePolicy(server.vault, { auto_allow: ['API_KEY'] });
    const c = await connectClient(server.vault, env('lonely', { QUELMORA_BRIDGE_PORT: String(await closedPort()) }));
    try {
      const listed = await c.client.callTool({ name: 'list_secrets', arguments: {} });
      assert.equal(textOf(listed), '{"secrets":[]}');
      assert.deepEqual(await refusal(getSecret(c, 'API_KEY')), NOT_AVAILABLE);
    } finally {
      await c.close();
    }
    assert.equal(c.stderr(), '');
  });

  it('keeps every entry of two clients calling at once', async () => {
    await writePolicy(server.vault, { auto_allow: ['API_KEY'], daily_limit: 0 });
    const before = (await server.api('/api/agent-stats', { token })).agents;
    const clients = await Promise.all(['twin-a', 'twin-b'].map((agent) => connectClient(server.vault, env(agent))));
    try {
      const calls = [];
      for (const c of clients) for (let i = 0; i < 3; i++) calls.push(getSecret(c, 'API_KEY'));
      for (const result of await Promise.all(calls)) assert.equal(textOf(result), 'v-api');
    } finally {
      await Promise.all(clients.map((c) => c.close()));
    }
    const stats = (await server.api('/api/agent-stats', { token })).agents;
    for (const agent of ['twin-a', 'twin-b']) {
      assert.equal(before.find((a) => a.agent === agent), undefined);
      assert.deepEqual(stats.find((a) => a.agent === agent), { agent, total: 3, granted: 3, denied: 0 });
    }
  });
});
