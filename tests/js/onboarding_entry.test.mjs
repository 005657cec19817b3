// The connector's entry that /api/onboarding/save-claude writes, started the
// way an AI client starts it: its "command" with its "args", through the MCP
// client SDK. It must come up on the server's own vault. Skipped until the
// connector is built beside the server.
import assert from 'node:assert/strict';
import { access, readFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, it } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { BIN_DIR, seedVault, startServer } from './lib/harness.mjs';

const PASSWORD = 'пароль-для-входа';
const connectorBuilt = await access(path.join(BIN_DIR, 'quelmora-mcp')).then(() => true, () => false);

describe('the entry save-claude writes', () => {
  it('starts the connector on the same vault', { skip: !connectorBuilt && 'the connector is not built' }, async () => {
    const server = await startServer();
    try {
      await seedVault(server, PASSWORD, [{ title: 'OPENAI_API_KEY', password: 'sk-entry-test', agent_allow: true }]);
      const saved = await server.api('/api/onboarding/save-claude', {});
      assert.deepEqual(saved, {
        ok: true,
        path: path.join(server.dir, 'home', '.config', 'Claude', 'claude_desktop_config.json'),
      });
      const entry = JSON.parse(await readFile(saved.path, 'utf8')).mcpServers.quelmora;
      assert.deepEqual(entry.args, ['--vault', server.vault]);
      assert.equal(entry.command, path.join(BIN_DIR, 'quelmora-mcp'));

      // From another working folder: without --vault the connector would
      // look for vault.json there and find none.
      const transport = new StdioClientTransport({
        command: entry.command,
        args: entry.args,
        cwd: server.dir,
        env: { QUELMORA_PASSWORD: PASSWORD, QUELMORA_AGENT_NAME: 'onboarding-test' },
        stderr: 'pipe',
      });
      let stderr = '';
      transport.stderr.on('data', (d) => { stderr += d; });
      const client = new Client({ name: 'quelmora-tests', version: '1.0.0' });
      await client.connect(transport);
      try {
        const tools = (await client.listTools()).tools.map((t) => t.name);
        assert.deepEqual(tools.sort(), ['get_secret', 'list_secrets']);
        // The vault it opened answers: a tool result, not a refusal.
        const listed = await client.callTool({ name: 'list_secrets', arguments: {} });
        assert.equal(listed.isError, undefined, JSON.stringify(listed));
        assert.ok(JSON.parse(listed.content[0].text).secrets, JSON.stringify(listed));
      } finally {
        await client.close();
      }
      assert.equal(stderr, '');
    } finally {
      await server.stop();
    }
  });
});
