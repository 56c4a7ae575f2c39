// History reads over the native market query commands: begin, execute, and
// cancel once when the read is aborted or fails, so the native entry is
// always released.

import type { CommandClient } from '../../bridge/commands';
import { TaskError } from '../../contracts/tasks';
import type { HistoryRequest, TaskMarketClient } from './access';

const QUERY_ID = /^[0-9a-f]{32}$/;

export function marketQueryClient(commands: CommandClient): TaskMarketClient {
  return {
    async execute(input: HistoryRequest, signal: AbortSignal): Promise<unknown> {
      if (signal.aborted) throw new TaskError('task_cancelled');
      const queryId = await commands.call('market_query_begin', { input: { ...input } });
      if (typeof queryId !== 'string' || !QUERY_ID.test(queryId)) throw new TaskError('task_data_failed');
      let cancelled = false;
      const cancel = () => {
        if (cancelled) return;
        cancelled = true;
        commands.call('market_query_cancel', { queryId }).catch(() => {});
      };
      signal.addEventListener('abort', cancel, { once: true });
      try {
        if (signal.aborted) throw new TaskError('task_cancelled');
        const reply = await commands.call('market_query_execute', { queryId });
        if (signal.aborted) throw new TaskError('task_cancelled');
        return reply;
      } catch (error) {
        cancel();
        throw error;
      } finally {
        signal.removeEventListener('abort', cancel);
      }
    },
  };
}
