// The connector in local mode with the real MCP client SDK: a vault that
// init-test wrote, opened with QUELMORA_PASSWORD; what an AI client sees of
// the tools, the policy and the audit; and the raw wire, line by line.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, describe, it } from 'node:test';
import { seedVault, startServer } from './lib/harness.mjs';
import {
  TOOLS, agentFile, connectClient, refusal, runConnector, tempFolder, textOf, writePolicy,
} from './lib/connector.mjs';

const PASSWORD = 'образец-pw';

describe('connector, local mode', () => {
  let folder;
  before(async () => {
    folder = await tempFolder();
    const made = await runConnector(['init-test', folder.vault, PASSWORD]);
    assert.equal(made.code, 0, made.stderr);
    assert.equal(made.stdout.toString(), 'created test vault with 3 items\n');
  });
  after(async () => { await folder?.done(); });

  it('lists and gets secrets under the policy', async () => {
    await writePolicy(folder.vault, { allow_site_passwords: true, auto_allow: ['STRIPE_SECRET'] });
    const c = await connectClient(folder.vault, { QUELMORA_PASSWORD: PASSWORD, QUELMORA_AGENT_NAME: 'sdk' });
    try {
      assert.deepEqual(c.client.getServerVersion(), { name: 'quelmora-agent', version: '0.2.0' });
      assert.deepEqual(c.client.getServerCapabilities(), { tools: {} });
      assert.deepEqual((await c.client.listTools()).tools, TOOLS);

      const listed = await c.client.callTool({ name: 'list_secrets', arguments: {} });
      assert.deepEqual(listed.content, [{ type: 'text', text: '{"secrets":["OPENAI_API_KEY","STRIPE_SECRET"]}' }]);
      const got = await c.client.callTool({ name: 'get_secret', arguments: { name: 'STRIPE_SECRET' } });
      assert.equal(textOf(got), 'zx_mock_vendor_905');

      // Not shared, and missing: one answer.
      assert.deepEqual(await refusal(c.client.callTool({ name: 'get_secret', arguments: { name: 'PROD_DB_PASSWORD' } })),
        { code: -32002, message: 'secret not found' });
      assert.deepEqual(await refusal(c.client.callTool({ name: 'get_secret', arguments: { name: 'nope' } })),
        { code: -32002, message: 'secret not found' });

      // Not allowed: a confirmation request, which the command line approves.
      const asked = await refusal(c.client.callTool({ name: 'get_secret', arguments: { name: 'OPENAI_API_KEY' } }));
      assert.equal(asked.code, -32003);
      const id = asked.message.match(/^confirmation required: request (req-\d+-[0-9a-f]{16})$/)?.[1];
      assert.ok(id, asked.message);
      const approved = await runConnector(['approve', id, '--vault', folder.vault]);
      assert.equal(approved.stdout.toString(), 'approved: OPENAI_API_KEY for sdk\n');
      const leased = await c.client.callTool({ name: 'get_secret', arguments: { name: 'OPENAI_API_KEY' } });
      assert.equal(textOf(leased), 'ab-demo-sample-7356');

      // ping is no method of this server; the next call still works.
      assert.deepEqual(await refusal(c.client.ping()), { code: -32601, message: 'unknown method: ping' });
      assert.deepEqual(await refusal(c.client.callTool({ name: 'rm', arguments: {} })),
        { code: -32601, message: 'unknown tool: rm' });
      assert.equal(textOf(await c.client.callTool({ name: 'get_secret', arguments: { name: 'STRIPE_SECRET' } })),
        'zx_mock_vendor_905');
    } finally {
      await c.close();
    }
    assert.equal(c.stderr(), '');
    // Each answer went to the encrypted log, nothing of it in clear.
    const log = await readFile(agentFile(folder.vault, 'agents-audit.enc'), 'utf8');
    assert.equal(Object.keys(JSON.parse(log)).join(), 'format,salt_b64,nonce_b64,ciphertext_b64');
    assert.ok(!log.includes('STRIPE_SECRET') && !log.includes('zx_mock'));
  });

  it('refuses to start without a key that opens the vault', async () => {
    const cases = [
      [{ QUELMORA_PASSWORD: 'wrong' }, 'error: QUELMORA_PASSWORD / QUELMORA_AGENT_KEY are not set\n'],
      [{}, 'error: QUELMORA_PASSWORD / QUELMORA_AGENT_KEY are not set\n'],
      [{ QUELMORA_PASSWORD: '', QUELMORA_AGENT_KEY: 'k' }, 'error: agent key is not created (create it in QuelMora)\n'],
    ];
    for (const [env, text] of cases) {
      const r = await runConnector(['--vault', folder.vault], { env, input: '{"id":1,"method":"initialize"}\n' });
      assert.equal(r.code, 1);
      assert.equal(r.stdout.length, 0);
      assert.equal(r.stderr, text);
      // The password itself never shows.
      assert.ok(!r.stderr.includes('wrong'));
    }
  });

  it('answers the raw wire line by line', async () => {
    const env = { QUELMORA_PASSWORD: PASSWORD, QUELMORA_AGENT_NAME: 'wire' };
    const err = (id, code, message) => JSON.stringify({ error: { code, message }, id, jsonrpc: '2.0' });
    const init = (id) => JSON.stringify({
      id, jsonrpc: '2.0',
      result: { capabilities: { tools: {} }, protocolVersion: '2024-11-05', serverInfo: { name: 'quelmora-agent', version: '0.2.0' } },
    });
    const big = 'x'.repeat(1 << 20);
    const rows = [
      ['initialize, id 0', '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{}}', init(0)],
      ['id null', '{"id":null,"method":"initialize"}', init(null)],
      ['string id', '{"id":"a1","method":"initialize"}', init('a1')],
      ['spaces and CR', '   {"id":7,"method":"initialize"}  \r', init(7)],
      ['notification', '{"method":"notifications/initialized"}', null],
      ['not JSON', '{"id":', null],
      ['not an object', '[{"id":1}]', null],
      ['blank', '', null],
      ['ping', '{"id":2,"method":"ping"}', err(2, -32601, 'unknown method: ping')],
      ['call without params', '{"id":3,"method":"tools/call"}', err(3, -32601, 'unknown tool: ')],
      ['get without arguments', '{"id":4,"method":"tools/call","params":{"name":"get_secret"}}', err(4, -32002, 'secret not found')],
      ['a 1 MiB name', `{"id":5,"method":"tools/call","params":{"name":"get_secret","arguments":{"name":"${big}"}}}`,
        err(5, -32002, 'secret not found')],
    ];
    // Every line sent at once: the replies come in order, each ended by "\n".
    const input = rows.map((r) => r[1] + '\n').join('');
    const r = await runConnector(['--vault', folder.vault], { env, input });
    assert.equal(r.code, 0);
    assert.equal(r.stderr, '');
    const expected = rows.filter((row) => row[2] !== null).map((row) => row[2] + '\n').join('');
    assert.equal(r.stdout.toString('utf8'), expected);

    // Input that is not valid UTF-8 ends the server (exit 0); nothing after it is read.
    const bad = Buffer.concat([
      Buffer.from('{"id":1,"method":"ping"}\n{"id":2,"method":"'),
      Buffer.from([0xff]),
      Buffer.from('"}\n{"id":3,"method":"ping"}\n'),
    ]);
    const ended = await runConnector(['--vault', folder.vault], { env, input: bad });
    assert.equal(ended.code, 0);
    assert.equal(ended.stdout.toString(), err(1, -32601, 'unknown method: ping') + '\n');
  });

  it('opens the main program\'s vault with the agent key it made, and not with another', async () => {
    const server = await startServer();
    try {
      await seedVault(server, PASSWORD, [{ title: 'API_KEY', password: 'v-api', agent_allow: true }]);
      const token = (await server.api('/api/unlock', { password: PASSWORD })).token;
      const made = await server.api('/api/agent-key-create', { token, password: PASSWORD });
      assert.equal(made.ok, true, JSON.stringify(made));
      // The running server offers its bridge; the policy turns it off.
      await writePolicy(server.vault, { auto_allow: ['API_KEY'], bridge_enabled: false });
      const c = await connectClient(server.vault, { QUELMORA_AGENT_KEY: made.agent_key });
      try {
        assert.equal(textOf(await c.client.callTool({ name: 'get_secret', arguments: { name: 'API_KEY' } })), 'v-api');
      } finally {
        await c.close();
      }
      assert.equal(c.stderr(), '');
      const wrong = await runConnector(['--vault', server.vault], { env: { QUELMORA_AGENT_KEY: 'x' + made.agent_key } });
      assert.equal(wrong.code, 1);
      assert.equal(wrong.stderr, 'error: agent key rejected\n');
    } finally {
      await server.stop();
    }
  });
});
