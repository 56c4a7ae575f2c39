// The page's client of the `ai_api_` commands: the profile commands, and one
// complete model request (`turn`): start, pull events one at a time into a
// ModelStreamConsumer, and always cancel at the end, which releases the
// native request entry whatever the outcome. Aborting the signal cancels the
// native request at once; the turn then fails with "cancelled" (or the code
// of the outstanding call's refusal) when that call returns.
//
// A refused command rejects with its bare code text; it passes through
// unchanged as the failure.

import type { AiConfigure, ApiEvent, CommandClient, SettingsSnapshot } from '../bridge/commands';
import { ModelStreamConsumer, fail, type ModelReply, type Phase } from './model_stream';

/** Longest wait for one event: the native request deadline (2 h) and a margin. */
const NEXT_EVENT_WAIT_MS = 7_300_000;

export interface ModelClient {
  turn(
    profile: SettingsSnapshot,
    payload: unknown,
    signal: AbortSignal,
    onText: (text: string) => void,
    onPhase: (phase: Phase) => void,
  ): Promise<ModelReply>;
}

export class AiApiClient implements ModelClient {
  readonly #commands: CommandClient;
  readonly #randomId: () => string;

  constructor(commands: CommandClient, randomId: () => string = () => crypto.randomUUID()) {
    this.#commands = commands;
    this.#randomId = randomId;
  }

  configure(input: AiConfigure): Promise<SettingsSnapshot> {
    return this.#commands.call('ai_api_configure', { input });
  }

  load(): Promise<SettingsSnapshot | null> {
    return this.#commands.call('ai_api_load', {});
  }

  async forget(): Promise<void> {
    await this.#commands.call('ai_api_forget', {});
  }

  async turn(
    profile: SettingsSnapshot,
    payload: unknown,
    signal: AbortSignal,
    onText: (text: string) => void,
    onPhase: (phase: Phase) => void,
  ): Promise<ModelReply> {
    if (signal.aborted) fail('cancelled');
    const requestId = this.#randomId();
    const consumer = new ModelStreamConsumer(profile.settings.protocol, onText, onPhase);
    const cancel = () => void this.#commands.call('ai_api_cancel', { requestId }).catch(() => {});
    signal.addEventListener('abort', cancel, { once: true });
    try {
      await this.#commands.call('ai_api_start', { requestId, profileRevision: profile.revision, payload });
      if (signal.aborted) fail('cancelled');
      let event: ApiEvent;
      do {
        if (signal.aborted) fail('cancelled');
        event = await this.#commands.call('ai_api_next', { requestId }, { timeoutMs: NEXT_EVENT_WAIT_MS });
        if (signal.aborted) fail('cancelled');
        consumer.consume(event);
      } while (event.kind !== 'done');
      return consumer.finish();
    } finally {
      signal.removeEventListener('abort', cancel);
      cancel();
    }
  }
}
