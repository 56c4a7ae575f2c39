// The result-file port of the result tools: the native side prepares a
// file and holds it under a ticket until commit or rollback. A prepare
// whose call was cancelled meanwhile gives its ticket back at once, so no
// prepared file outlives the call that asked for it.

import type { CommandClient, PreparedResultFile } from '../bridge/commands';
import { CapabilityError } from '../contracts/tools/errors';

export interface ResultFilePort {
  prepare(input: Record<string, unknown>, signal: AbortSignal): Promise<PreparedResultFile>;
  commit(ticket: string): Promise<void>;
  rollback(ticket: string): Promise<void>;
}

export function resultFilePort(commands: Pick<CommandClient, 'call'>): ResultFilePort {
  return {
    async prepare(input, signal) {
      const prepared = await commands.call('ai_result_prepare', { input });
      if (signal.aborted) {
        await commands.call('ai_result_rollback', { ticket: prepared.ticket }).catch(() => {});
        throw new CapabilityError('cancelled');
      }
      return prepared;
    },
    async commit(ticket) {
      await commands.call('ai_result_commit', { ticket });
    },
    async rollback(ticket) {
      await commands.call('ai_result_rollback', { ticket });
    },
  };
}
