import { describe, expect, it } from 'vitest';
import { resultFilePort } from '../../../src/capabilities/result_port';

function commands(rollbackFails = false) {
  const calls: Array<[string, unknown]> = [];
  let abort = () => {};
  const client = {
    call: async (cmd: string, args: unknown) => {
      calls.push([cmd, args]);
      if (cmd === 'ai_result_prepare') {
        abort();
        return { ticket: 't1', destination: 'd', displayPath: 'p', filename: 'f.md', bytes: 3 };
      }
      if (rollbackFails) throw new Error('gone');
      return null;
    },
  };
  return { calls, client: client as never, onPrepare: (fn: () => void) => (abort = fn) };
}

describe('result-file port', () => {
  it('a prepare cancelled meanwhile gives its ticket back and fails with cancelled, even when that rollback fails', async () => {
    for (const rollbackFails of [false, true]) {
      const rig = commands(rollbackFails);
      const controller = new AbortController();
      rig.onPrepare(() => controller.abort());
      await expect(resultFilePort(rig.client).prepare({ a: 1 }, controller.signal)).rejects.toMatchObject({ code: 'cancelled' });
      expect(rig.calls).toEqual([
        ['ai_result_prepare', { input: { a: 1 } }],
        ['ai_result_rollback', { ticket: 't1' }],
      ]);
    }
  });

  it('prepare answers the ticket; commit and rollback pass it on', async () => {
    const rig = commands();
    const port = resultFilePort(rig.client);
    const prepared = await port.prepare({}, new AbortController().signal);
    await port.commit(prepared.ticket);
    await port.rollback(prepared.ticket);
    expect(rig.calls.map(([cmd]) => cmd)).toEqual(['ai_result_prepare', 'ai_result_commit', 'ai_result_rollback']);
  });
});
