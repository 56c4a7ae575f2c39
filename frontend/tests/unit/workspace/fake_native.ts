// An in-memory native workspace store behind the typed command client, with
// the native rules the page relies on (merge keeps stored keys,
// compare-exchange, the key length and value size refusals), a call log and
// switches to fail commands.
import type { CommandClient, CommandName } from '../../../src/bridge/commands';

const MAX_KEY_BYTES = 160;

export class FakeNative {
  readonly entries = new Map<string, string>();
  readonly calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  /** Commands that reject with workspace_storage_failed. */
  failing = new Set<string>();
  /** Runs before each compare-exchange: a competing writer's chance to act. */
  beforeExchange: (() => void) | null = null;
  /** Delays each answer by this many macrotask turns. */
  delayTurns = 0;
  /** Longest value accepted, in bytes (the store's own limit unless a case lowers it). */
  maxValueBytes = 33554432;

  constructor(initial: Record<string, string> = {}) {
    for (const [key, value] of Object.entries(initial)) this.entries.set(key, value);
  }

  client(): CommandClient {
    return {
      call: async (cmd: CommandName, args: unknown) => {
        const given = args as Record<string, unknown>;
        this.calls.push({ cmd, args: given });
        for (let i = 0; i < this.delayTurns; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
        if (this.failing.has(cmd)) throw { code: 'workspace_storage_failed', message: 'disk unavailable' };
        return this.run(cmd, given) as never;
      },
    };
  }

  callsOf(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  private refusal(args: Record<string, unknown>): { code: string; message: string } | null {
    const bytes = (text: unknown) => (typeof text === 'string' ? new TextEncoder().encode(text).length : 0);
    if (bytes(args.key) > MAX_KEY_BYTES) return { code: 'workspace_invalid_key', message: 'key longer than 160 bytes' };
    if (bytes(args.value) > this.maxValueBytes) return { code: 'workspace_storage_too_large', message: 'value too large' };
    return null;
  }

  private run(cmd: string, args: Record<string, unknown>): unknown {
    const refused = cmd === 'workspace_state_load' || cmd === 'workspace_state_merge' ? null : this.refusal(args);
    if (refused !== null) throw refused;
    switch (cmd) {
      case 'workspace_state_load':
        return Object.fromEntries(this.entries);
      case 'workspace_state_set':
        this.entries.set(args.key as string, args.value as string);
        return null;
      case 'workspace_state_remove':
        this.entries.delete(args.key as string);
        return null;
      case 'workspace_state_merge':
        for (const [key, value] of Object.entries(args.entries as Record<string, string>)) {
          if (!this.entries.has(key)) this.entries.set(key, value);
        }
        return null;
      case 'workspace_state_compare_exchange': {
        this.beforeExchange?.();
        const key = args.key as string;
        const current = this.entries.get(key) ?? null;
        if (current !== args.expected) return false;
        if (args.value === null) this.entries.delete(key);
        else this.entries.set(key, args.value as string);
        return true;
      }
      default:
        throw `Command ${cmd} not found`;
    }
  }
}
