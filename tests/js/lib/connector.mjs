// The connector as AI clients start it: the real MCP client SDK over the
// program's standard input and output, and the program itself for the
// command line and raw exchanges.
import { spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import net from 'node:net';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { BIN_DIR } from './harness.mjs';

export const CONNECTOR = path.join(BIN_DIR, 'quelmora-mcp');

// A fresh folder for one test's vault and agent files; removed by `done()`.
export async function tempFolder(prefix = 'qm-mcp-') {
  const dir = await mkdtemp(path.join(tmpdir(), prefix));
  return { dir, vault: path.join(dir, 'vault.json'), done: () => rm(dir, { recursive: true, force: true }) };
}

// An agent file beside the vault: vault.json gives vault.<name>.
export function agentFile(vault, name) {
  return vault.replace(/\.json$/, '.' + name);
}

export async function writePolicy(vault, policy) {
  await writeFile(agentFile(vault, 'agent-config.json'), JSON.stringify(policy));
}

// The SDK client on a connector started with `--vault vault` and the
// QUELMORA_* variables given, on top of the SDK's default environment.
// Everything the connector writes on standard error is kept.
export async function connectClient(vault, env = {}) {
  const transport = new StdioClientTransport({
    command: CONNECTOR,
    args: ['--vault', vault],
    env,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'quelmora-tests', version: '1.0.0' });
  await client.connect(transport);
  return {
    client,
    transport,
    stderr: () => stderr,
    close: () => client.close(),
  };
}

// Runs the program with `args` and the given environment alone (plus PATH),
// feeding `input` on standard input; resolves with its exit code and both
// outputs as buffers.
export function runConnector(args, { env = {}, input = '', cwd } = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(CONNECTOR, args, {
      env: { PATH: process.env.PATH, ...env },
      cwd,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    const out = [];
    const err = [];
    proc.stdout.on('data', (d) => out.push(d));
    proc.stderr.on('data', (d) => err.push(d));
    proc.once('error', reject);
    proc.once('close', (code) => resolve({
      code,
      stdout: Buffer.concat(out),
      stderr: Buffer.concat(err).toString('utf8'),
    }));
    proc.stdin.on('error', () => {});
    proc.stdin.end(input);
  });
}

// The value of a get_secret call's text content.
export function textOf(result) {
  return result.content[0].text;
}

// The two tools as tools/list gives them.
export const TOOLS = [
  {
    name: 'list_secrets',
    description: 'List secret names shared with agents (values are never returned).',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'get_secret',
    description: 'Return a secret value if allowed or explicitly approved. Otherwise creates a confirmation request.',
    inputSchema: { type: 'object', properties: { name: { type: 'string' } }, required: ['name'] },
  },
];

// A call that must be refused: the JSON-RPC error's code and message, as
// the SDK client raises it.
export async function refusal(promise) {
  try {
    await promise;
  } catch (e) {
    assert.ok(e instanceof McpError, `expected McpError, got ${e}`);
    return { code: e.code, message: e.message.replace(/^MCP error -?\d+: /, '') };
  }
  assert.fail('the call was answered');
}

// get_secret through a connected client.
export function getSecret(c, name) {
  return c.client.callTool({ name: 'get_secret', arguments: { name } });
}

// A loopback port that nothing listens on (a moment ago, at least).
export function closedPort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}
