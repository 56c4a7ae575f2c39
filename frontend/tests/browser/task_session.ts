// The task side against the real dispatcher, over the shared MCP chain
// (cz-browser-host with the fake providers, result files under a test
// folder, the SDK's client over the shipped program's --mcp-stdio bridge).
// Calls that ask the user are allowed with the approval's "允许" button.
import type { Page } from 'playwright-core';
import type { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { startMcpChain, toolReplyOf } from './mcp_chain';

export interface TaskSession {
  readonly page: Page;
  readonly client: Client;
  /** Where result files go. */
  readonly resultRoot: string;
  /** The tool's structured reply; `approve` clicks "允许" on the approval the call raises. */
  call(name: string, input: Record<string, unknown>, approve?: boolean): Promise<Record<string, unknown>>;
  close(): Promise<void>;
}

/** `env` adds variables for the host (CORVANE_TEST_PICK_DIR, say). */
export async function openTaskSession(env: Record<string, string> = {}): Promise<TaskSession> {
  const chain = await startMcpChain(env);
  const { page, client } = chain;
  return {
    page,
    client,
    resultRoot: chain.resultRoot,
    async call(name, input, approve = false) {
      const reply = client.callTool({ name, arguments: { input } }, undefined, { timeout: 60_000 });
      if (approve) {
        const allow = page.locator('.ai-approval [data-decision="allow"]');
        await allow.waitFor({ timeout: 60_000 });
        if ((await allow.textContent()) !== '允许') throw new Error('the approval has no "允许" button');
        await allow.click();
      }
      return toolReplyOf(await reply) as Record<string, unknown>;
    },
    close: () => chain.close(),
  };
}
