// Shared pieces of the assistant tests: profiles, scripted model streams and
// a fake of the ai_api_ commands that answers request n with stream n.
import type { ApiEvent, CommandClient, CommandName, SettingsSnapshot } from '../../../src/bridge/commands';
import type { Protocol } from '../../../src/assistant/model_stream';

export function profile(protocol: Protocol = 'chat', revision = 'rev-1'): SettingsSnapshot {
  return {
    revision,
    settings: {
      protocol,
      endpoint: 'https://api.example.test/v1/chat/completions',
      model: 'm1',
      stream: true,
      tools: true,
      includeUsage: true,
      chatTokenField: 'max_tokens',
      maxTokens: 1024,
      timeoutSeconds: 300,
      allowLocalHttp: false,
    },
    hasKey: true,
    remembered: true,
  };
}

const event = (item: unknown): ApiEvent => ({ kind: 'event', data: JSON.stringify(item) });

/** Chat streams. */
export const events = {
  chatText(text: string, usage = { prompt_tokens: 5, completion_tokens: 2 }): ApiEvent[] {
    const pieces = text.length > 1 ? [text.slice(0, 1), text.slice(1)] : [text];
    return [
      ...pieces.map((piece) => event({ choices: [{ index: 0, delta: { content: piece } }] })),
      event({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }], usage }),
      { kind: 'event', data: '[DONE]' },
      { kind: 'done' },
    ];
  },
  chatCalls(calls: Array<{ id: string; name: string; arguments: string }>, text = ''): ApiEvent[] {
    return [
      event({
        choices: [
          {
            index: 0,
            delta: {
              content: text,
              tool_calls: calls.map((call, index) => ({
                index,
                id: call.id,
                type: 'function',
                function: { name: call.name, arguments: call.arguments },
              })),
            },
            finish_reason: 'tool_calls',
          },
        ],
        usage: { prompt_tokens: 3, completion_tokens: 1 },
      }),
      { kind: 'event', data: '[DONE]' },
      { kind: 'done' },
    ];
  },
};

interface Options {
  /** Holds the nth ai_api_next call (1-based, over all requests) until release(). */
  holdNext?: number;
  refuseStart?: string;
}

export interface FakeApi {
  client: CommandClient;
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  payloads: unknown[];
  waitForHeld(): Promise<void>;
  release(): void;
}

/** Answers request n (in start order) with stream n; a request past the list gets "network_error". */
export function apiCommands(streams: ApiEvent[][], options: Options = {}): FakeApi {
  const calls: FakeApi['calls'] = [];
  const payloads: unknown[] = [];
  const requests = new Map<string, ApiEvent[]>();
  let started = 0;
  let nextCount = 0;
  let releaseHeld = () => {};
  let heldReached = () => {};
  const held = new Promise<void>((resolve) => (heldReached = resolve));
  const released = new Promise<void>((resolve) => (releaseHeld = resolve));
  const client: CommandClient = {
    call: async (cmd: CommandName, args: unknown) => {
      const given = args as Record<string, unknown>;
      calls.push({ cmd, args: given });
      switch (cmd) {
        case 'ai_api_start': {
          if (options.refuseStart !== undefined) throw options.refuseStart;
          payloads.push(given.payload);
          const stream = streams[started++] ?? [{ kind: 'error', code: 'network_error' }];
          requests.set(given.requestId as string, [...stream]);
          return null as never;
        }
        case 'ai_api_next': {
          nextCount += 1;
          if (nextCount === options.holdNext) {
            heldReached();
            await released;
          }
          const queue = requests.get(given.requestId as string);
          const next = queue?.shift();
          if (next === undefined) throw 'request_closed';
          return next as never;
        }
        case 'ai_api_cancel':
          requests.delete(given.requestId as string);
          return null as never;
        default:
          throw 'unexpected_command';
      }
    },
  };
  return { client, calls, payloads, waitForHeld: () => held, release: () => releaseHeld() };
}
