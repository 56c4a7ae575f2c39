import { describe, expect, it } from 'vitest';
import {
  checkUserIndicatorOutput,
  initialOutputState,
  outputForReply,
  SeriesValueList,
  UserIndicatorOutputError,
  type OutputExpectation,
} from '../../../../src/workers/indicator/output_check';

const CREATE: OutputExpectation = { type: 'create', reason: 'initial', changedFrom: 0, barsLength: 3 };
const UPDATE: OutputExpectation = { type: 'update', reason: 'history', changedFrom: 0, barsLength: 3 };
const REALTIME: OutputExpectation = { ...UPDATE, reason: 'realtime' };
const POINTER: OutputExpectation = {
  type: 'pointer',
  pointerType: 'click',
  id: 'a',
  time: null,
  price: null,
  pane: 'main',
  barsLength: 3,
};

const update = (commands: unknown[], expectation: OutputExpectation = UPDATE) => ({
  callbacks: [
    {
      phase: 'update',
      reason: 'reason' in expectation ? expectation.reason : '',
      changedFrom: 0,
      barsLength: 3,
      commands,
    },
  ],
});
const pointer = (commands: unknown[]) => ({
  callbacks: [{ phase: 'pointer', pointerType: 'click', id: 'a', time: null, price: null, pane: 'main', commands }],
});

/** The state after a create callback that made these resources. */
function stateWith(commands: unknown[]) {
  return checkUserIndicatorOutput(
    { callbacks: [{ phase: 'create', commands }, update([], CREATE).callbacks[0]] },
    initialOutputState(),
    CREATE,
  ).state;
}

const STATE = stateWith([
  { type: 'create-pane', key: 'p', defaultHeight: 100 },
  { type: 'create-series', key: 's', seriesType: 'line', pane: 'main' },
  { type: 'create-marker-contribution', key: 'm', priority: 1 },
  { type: 'create-canvas-layer', key: 'cp', target: { type: 'pane', pane: 'p' } },
]);

function failure(output: unknown, expectation: OutputExpectation, state = STATE) {
  try {
    checkUserIndicatorOutput(output, state, expectation);
  } catch (error) {
    expect(error).toBeInstanceOf(UserIndicatorOutputError);
    return error as UserIndicatorOutputError;
  }
  throw new Error('the output was accepted');
}

const marker = (extra: Record<string, unknown>) => ({
  time: 1,
  position: 'aboveBar',
  shape: 'circle',
  color: '#fff',
  ...extra,
});
const tp = { space: 'time-price', time: 1, price: 1 };

describe('output checks', () => {
  it.each([
    [
      'a create output with one callback',
      { callbacks: [{ phase: 'create', commands: [] }] },
      CREATE,
      'invalid_output',
      'output.callbacks must contain 2 callback result(s)',
    ],
    [
      'a pane keyed main',
      {
        callbacks: [
          { phase: 'create', commands: [{ type: 'create-pane', key: 'main', defaultHeight: 100 }] },
          update([], CREATE).callbacks[0],
        ],
      },
      CREATE,
      'invalid_output',
      'duplicate or reserved pane key "main"',
    ],
    [
      'setValues in the create callback',
      {
        callbacks: [
          { phase: 'create', commands: [{ type: 'series-set-values', key: 's', values: [] }] },
          update([], CREATE).callbacks[0],
        ],
      },
      CREATE,
      'invalid_output',
      'series-set-values is only allowed during update()/onPointer()',
    ],
    [
      'setValues one value short',
      update([{ type: 'series-set-values', key: 's', values: [1, 2] }]),
      UPDATE,
      'invalid_output',
      'output.callbacks[0].commands[0].values must contain exactly 3 entries',
    ],
    [
      'a marker at atPriceTop without price',
      update([{ type: 'marker-set', key: 'm', markers: [marker({ position: 'atPriceTop' })] }]),
      UPDATE,
      'invalid_output',
      'markers[0].price is required for atPriceTop',
    ],
    [
      'hitTest without id',
      update([{ type: 'marker-set', key: 'm', markers: [marker({ hitTest: true })] }]),
      UPDATE,
      'invalid_output',
      'markers[0].id is required when hitTest=true',
    ],
    [
      'a time-price point on a pane layer',
      update([
        { type: 'canvas-set-commands', key: 'cp', commands: [{ type: 'line', from: tp, to: tp, color: '#fff' }] },
      ]),
      UPDATE,
      'invalid_output',
      'commands[0].from cannot use time-price coordinates on a pane canvas target',
    ],
    [
      'a polygon with two points',
      update([
        {
          type: 'canvas-set-commands',
          key: 'cp',
          commands: [
            {
              type: 'polygon',
              points: [
                { space: 'pane-pixel', x: 1, y: 1 },
                { space: 'pane-pixel', x: 2, y: 2 },
              ],
              fillColor: '#fff',
            },
          ],
        },
      ]),
      UPDATE,
      'invalid_output',
      'requires at least 3 points',
    ],
    [
      '2001 markers over two commands',
      update([
        { type: 'marker-set', key: 'm', markers: new Array(1000).fill(marker({})) },
        { type: 'marker-set', key: 'm', markers: new Array(1001).fill(marker({})) },
      ]),
      UPDATE,
      'output_limit_exceeded',
      'callback markers exceeds 2000',
    ],
    [
      'a 600-character marker text',
      update([{ type: 'marker-set', key: 'm', markers: [marker({ text: 'x'.repeat(600) })] }]),
      UPDATE,
      'output_limit_exceeded',
      'markers[0].text exceeds 512 characters',
    ],
    [
      '500-character texts past 65536 bytes',
      update([{ type: 'marker-set', key: 'm', markers: new Array(132).fill(marker({ text: 'x'.repeat(500) })) }]),
      UPDATE,
      'output_limit_exceeded',
      'callback text exceeds 65536 bytes',
    ],
    [
      'barsLength off by one',
      { callbacks: [{ ...update([]).callbacks[0], barsLength: 4 }] },
      UPDATE,
      'invalid_output',
      'output.callbacks[0].barsLength does not match the dispatched event',
    ],
    [
      'a 5 MiB realtime output',
      update([{ type: 'debug-log', message: 'x' }], REALTIME),
      REALTIME,
      'output_limit_exceeded',
      'serialized output exceeds 4194304 bytes',
    ],
    [
      'a 5 MiB pointer output',
      pointer([]),
      POINTER,
      'output_limit_exceeded',
      'serialized output exceeds 4194304 bytes',
    ],
    [
      'an update output for a pointer request',
      update([]),
      POINTER,
      'invalid_output',
      'output.callbacks[0] contains unsupported field "reason"',
    ],
    [
      'bar styles during a pointer callback',
      pointer([{ type: 'bar-style-set', key: 'b', styles: [] }]),
      POINTER,
      'invalid_output',
      'bar styles may only be set during update()',
    ],
    [
      'an unknown command type',
      update([{ type: 'explode', key: 's' }]),
      UPDATE,
      'invalid_output',
      'output.callbacks[0].commands[0].type "explode" is unsupported',
    ],
  ])('refuses %s', (name, output, expectation, code, message) => {
    // Pads the big cases past 5 MiB with a field that only the size check sees.
    const padded = name.includes('5 MiB') ? { ...output, pad: 'x'.repeat(5 * 1024 * 1024) } : output;
    const error = failure(padded, expectation);
    expect(error.code).toBe(code);
    expect(error.message).toContain(message);
  });

  it('passes 5 MiB for a history update where a realtime one fails', () => {
    const points = Array.from({ length: 12000 }, (_, i) => ({ time: i, value: 0.12345678901234567 }));
    const commands = Array.from({ length: 15 }, () => ({ type: 'series-set-data', key: 's', points }));
    expect(JSON.stringify(commands).length).toBeGreaterThan(5 * 1024 * 1024);
    expect(() => checkUserIndicatorOutput(update(commands), STATE, UPDATE)).not.toThrow();
    expect(failure(update(commands, REALTIME), REALTIME).code).toBe('output_limit_exceeded');
  });

  it('accepts a pane-pixel point on a pane layer and keeps the state passed in unchanged', () => {
    const result = checkUserIndicatorOutput(
      {
        callbacks: [
          { phase: 'create', commands: [{ type: 'create-series', key: 't', seriesType: 'bar', pane: 'p' }] },
          update(
            [
              {
                type: 'canvas-set-commands',
                key: 'cp',
                commands: [
                  { type: 'circle', at: { space: 'pane-pixel', x: 1, y: -1 }, radius: 3, borderColor: '#abc' },
                ],
              },
            ],
            CREATE,
          ).callbacks[0],
        ],
      },
      STATE,
      CREATE,
    );
    expect(result.state.series.has('t')).toBe(true);
    expect(STATE.series.has('t')).toBe(false);
    expect(Object.isFrozen(result.output.callbacks[1])).toBe(true);
  });

  it('fills the default zOrder and drops nothing it knows', () => {
    const { output } = checkUserIndicatorOutput(
      {
        callbacks: [
          {
            phase: 'create',
            commands: [{ type: 'create-canvas-layer', key: 'c', target: { type: 'current-main-series' } }],
          },
          update([], CREATE).callbacks[0],
        ],
      },
      initialOutputState(),
      CREATE,
    );
    expect(output.callbacks[0]).toEqual({
      phase: 'create',
      commands: [{ type: 'create-canvas-layer', key: 'c', target: { type: 'current-main-series' }, zOrder: 'normal' }],
    });
  });

  // The worker sends setValues values as doubles, NaN standing for null; the
  // page checks them as it checks a list.
  describe('setValues values as doubles', () => {
    const setValues = (values: unknown) => update([{ type: 'series-set-values', key: 's', values }], REALTIME);
    const checkedValues = (output: unknown) => {
      const { output: checked } = checkUserIndicatorOutput(output, STATE, REALTIME);
      return (checked.callbacks[0]!.commands as Array<{ values: SeriesValueList }>)[0]!.values;
    };

    it.each([
      ['an infinity', Float64Array.of(1, Infinity, 3), 'output.callbacks[0].commands[0].values[1] must be a finite number'],
      ['a negative infinity last', Float64Array.of(1, 2, -Infinity), 'output.callbacks[0].commands[0].values[2] must be a finite number'],
      ['one value short', Float64Array.of(1, 2), 'output.callbacks[0].commands[0].values must contain exactly 3 entries'],
      ['doubles of another kind', Float32Array.of(1, 2, 3), 'output.callbacks[0].commands[0].values must contain exactly 3 entries'],
    ])('refuses %s', (_name, values, message) => {
      const error = failure(setValues(values), REALTIME);
      expect([error.code, error.message]).toEqual(['invalid_output', message]);
    });

    it('gives doubles and a list the same checked copy, which nothing can change', () => {
      const doubles = Float64Array.of(Number.NaN, 2.5, -1);
      const fromDoubles = checkedValues(setValues(doubles));
      const fromList = checkedValues(setValues([null, 2.5, -1]));
      for (const values of [fromDoubles, fromList]) {
        expect([values.length, values.at(0), values.at(1), values.at(-1), values.at(3)]).toEqual([3, null, 2.5, -1, undefined]);
        expect([...values]).toEqual([null, 2.5, -1]);
        expect(JSON.stringify(values)).toBe('[null,2.5,-1]');
        expect(Object.isFrozen(values)).toBe(true);
      }
      doubles[1] = 7;
      expect(fromDoubles.at(1)).toBe(2.5);
      // The worker's reply carries the checked values as doubles again, and the page reads the same.
      const reply = outputForReply(checkUserIndicatorOutput(setValues([null, 2.5, -1]), STATE, REALTIME).output);
      expect([...checkedValues(structuredClone(reply))]).toEqual([null, 2.5, -1]);
    });

    it.each([
      ['long doubles', -1.2345678901234567e-100, 170_000, 160_000],
      ['nulls', NaN, 1_000_000, 800_000],
    ])('counts %s as the JSON list they stand for against the 4 MiB realtime limit', (_name, value, over, under) => {
      const output = (count: number, asList: boolean) => {
        const doubles = new Float64Array(count).fill(value);
        const values = asList ? Array.from(doubles, (v) => (Number.isNaN(v) ? null : v)) : doubles;
        return {
          output: { callbacks: [{ phase: 'update', reason: 'realtime', changedFrom: 0, barsLength: count, commands: [{ type: 'series-set-values', key: 's', values }] }] },
          expectation: { ...REALTIME, barsLength: count } as OutputExpectation,
        };
      };
      for (const asList of [false, true]) {
        const tooMuch = output(over, asList);
        expect(failure(tooMuch.output, tooMuch.expectation).code, `${over} as a list: ${asList}`).toBe('output_limit_exceeded');
        const fits = output(under, asList);
        expect(() => checkUserIndicatorOutput(fits.output, STATE, fits.expectation), `${under} as a list: ${asList}`).not.toThrow();
      }
    });
  });
});
