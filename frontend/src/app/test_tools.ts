// Tools for the end-to-end tests of the MCP server. A test's init script
// asks for them by setting window.__CORVANE_TEST_TOOLS__ before the page
// runs; nothing else registers them. They live under their own owner
// ("e2e"): an echo (read) and a save (write, so outside clients are asked),
// and window.__corvaneTestTools lets the test update the echo (a tools
// change) and read what the save committed.

import { objectSchema, type ToolDefinition } from '../contracts/tools';
import type { CapabilityHost } from '../capabilities/runtime';
import type { ToolOwner } from '../capabilities/registry';

interface TestToolsHandle {
  saved: string[];
  update(): Promise<void>;
}

const textSchema = objectSchema({ text: { type: 'string', maxLength: 1000 } });

function echo(version: number): ToolDefinition {
  return {
    id: 'user.e2e.echo',
    version,
    description: 'Returns its input text (end-to-end test tool).',
    effect: 'read',
    scope: 'app',
    inputSchema: textSchema,
    outputSchema: textSchema,
    run: (input) => input,
  };
}

export function installTestTools(
  view: (Window & { __CORVANE_TEST_TOOLS__?: unknown; __corvaneTestTools?: TestToolsHandle }) | null,
  host: CapabilityHost & { runtime(): { createOwner(id: string): ToolOwner } },
): void {
  if (view === null || view.__CORVANE_TEST_TOOLS__ !== true) return;
  const owner = host.runtime().createOwner('e2e');
  const saved: string[] = [];
  let version = 1;
  owner.register(echo(version));
  owner.register({
    id: 'user.e2e.save',
    version: 1,
    description: 'Saves its input text (end-to-end test tool).',
    effect: 'write',
    scope: 'app',
    inputSchema: textSchema,
    outputSchema: textSchema,
    run: () => undefined,
    prepare: (input) => ({
      result: input,
      commit: () => void saved.push((input as { text: string }).text),
      rollback: () => void saved.pop(),
    }),
  });
  view.__corvaneTestTools = { saved, update: () => owner.update(echo(++version)) };
}
