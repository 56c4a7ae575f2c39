// The task side against the real dispatcher, over the shared MCP chain
// (cz-browser-host with the fake providers, result files under a test
// folder, the SDK's client over the shipped program's --mcp-stdio bridge).
// Calls that ask the user are decided on the approval card's buttons.
import type { Page } from 'playwright-core';
import type { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { startMcpChain, toolReplyOf } from './mcp_chain';

export interface TaskSession {
  readonly page: Page;
  readonly client: Client;
  /** Where result files go. */
  readonly resultRoot: string;
  /**
   * The tool's structured reply; `approve` clicks "确认应用" ("deny": "拒绝") on
   * the approval the call raises, whose overview lines `shown` keeps.
   */
  call(name: string, input: Record<string, unknown>, approve?: boolean | 'deny'): Promise<Record<string, unknown>>;
  /** The overview of each approval card decided, in order. */
  readonly shown: string[];
  close(): Promise<void>;
}

/** `env` adds variables for the host (CORVANE_TEST_PICK_DIR, say). */
export async function openTaskSession(env: Record<string, string> = {}): Promise<TaskSession> {
  const chain = await startMcpChain(env);
  const { page, client } = chain;
  const shown: string[] = [];
  return {
    page,
    client,
    resultRoot: chain.resultRoot,
    shown,
    async call(name, input, approve = false) {
      const reply = client.callTool({ name, arguments: { input } }, undefined, { timeout: 60_000 });
      if (approve !== false) {
        const [action, label] = approve === 'deny' ? ['deny', '拒绝'] : ['approve', '确认应用'];
        const decide = page.locator(`.ai-approval [data-api-action="${action}"]`);
        await decide.waitFor({ timeout: 60_000 });
        if ((await decide.textContent()) !== label) throw new Error(`the approval has no "${label}" button`);
        shown.push((await page.locator('.ai-approval .ai-approval-overview').textContent()) ?? '');
        await decide.click();
      }
      return toolReplyOf(await reply) as Record<string, unknown>;
    },
    close: () => chain.close(),
  };
}
