import { describe, expect, it } from 'vitest';
import { CapabilityError } from '../../../../src/contracts/tools';
import { checkIndicatorInputs } from '../../../../src/capabilities/indicators/inputs_check';
import {
  indicatorReadTools,
  indicatorWriteTools,
  type IndicatorToolsHost,
} from '../../../../src/capabilities/indicators/indicator_tools';
import type { IndicatorChange, IndicatorDefinitionView, InstanceDetail } from '../../../../src/features/indicator_management/hosts';
import type { LibraryRecord } from '../../../../src/indicators/library';
import { chart } from '../fixtures';
import { familyRuntime } from './harness';

const MA_INPUTS = {
  period: { type: 'number', title: 'Period', default: 20, min: 1, max: 500, step: 1 },
  color: { type: 'color', title: 'Colour', default: '#2962ff' },
  source: {
    type: 'select',
    title: 'Source',
    default: 'close',
    options: [
      { value: 'close', label: 'Close' },
      { value: 'open', label: 'Open' },
    ],
  },
  filled: { type: 'boolean', title: 'Filled', default: false },
  label: { type: 'text', title: 'Label', default: '', maxLength: 8 },
  width: { type: 'number', title: 'Width', default: 0.5, min: 0.1, step: 0.01 },
};

/** The indicator system in memory: one definition; changes run the real inputs check. */
class FakeIndicators implements IndicatorToolsHost {
  list: InstanceDetail[] = [
    {
      instanceId: 'ma',
      indicatorId: 'builtin.ma',
      runtimeKind: 'trusted',
      inputs: { period: 20, color: 'rgba(41, 98, 255, 0.5)', source: 'close', filled: false, label: '', width: 0.5 },
      visible: true,
      running: true,
      failed: false,
    },
  ];
  ready = true;
  definitions = () => [
    {
      id: 'builtin.ma',
      name: 'MA',
      runtimeKind: 'trusted' as const,
      indicatorVersion: 2,
      inputs: MA_INPUTS,
      description: 'Moving average',
      author: '',
    },
  ];
  instances = () => this.list;
  records: LibraryRecord[] = [];
  library = () => ({ ready: this.records.length > 0, records: this.records });
  indicatorsReady = () => this.ready;
  indicatorInputs(instanceId: string) {
    const view = this.list.find((entry) => entry.instanceId === instanceId);
    if (view === undefined) throw new CapabilityError('field_unavailable');
    return { instanceId, indicatorId: view.indicatorId, inputsJson: JSON.stringify(view.inputs), schemaJson: JSON.stringify(MA_INPUTS) };
  }
  async prepareIndicator(change: IndicatorChange) {
    const view = change.op === 'add' ? undefined : this.list.find((entry) => entry.instanceId === change.instanceId);
    if (change.op !== 'add' && view === undefined) throw new CapabilityError('field_unavailable');
    const instanceId = view?.instanceId ?? 'ma:1';
    const inputs =
      change.op === 'add'
        ? checkIndicatorInputs(change.inputsJson ?? '{}', MA_INPUTS)
        : change.op === 'inputs'
          ? checkIndicatorInputs(change.inputsJson, MA_INPUTS, view!.inputs)
          : null;
    const before = this.list;
    const state = change.op === 'remove' ? 'removed' : change.op === 'visibility' ? (change.visible ? 'visible' : 'hidden') : 'configured';
    return {
      result: { instanceId, indicatorId: 'builtin.ma', state } as const,
      commit: async () => {
        if (change.op === 'add') {
          this.list = [...this.list, { ...this.list[0]!, instanceId, inputs: inputs!, visible: change.visible ?? true }];
        } else if (change.op === 'remove') this.list = this.list.filter((entry) => entry !== view);
        else if (change.op === 'inputs') this.list = this.list.map((entry) => (entry === view ? { ...entry, inputs: inputs! } : entry));
        else if (change.op === 'visibility') {
          this.list = this.list.map((entry) => (entry === view ? { ...entry, visible: change.visible } : entry));
        }
      },
      rollback: async () => {
        this.list = before;
      },
    };
  }
}

function setup() {
  const host = new FakeIndicators();
  return { host, ...familyRuntime({ market: indicatorReadTools(host), watchlistIndicator: indicatorWriteTools(host) }) };
}

describe('indicator tools', () => {
  it('list the reads, then the changes, then the inputs reader, by their wire names', () => {
    expect(setup().runtime.describe().map((tool) => [tool.wireName, tool.effect])).toEqual([
      ['cv_indicator_definitions', 'read'],
      ['cv_indicator_instances', 'read'],
      ['cv_indicator_library', 'read'],
      ['cv_indicator_add', 'write'],
      ['cv_indicator_remove', 'write'],
      ['cv_indicator_inputs_set', 'write'],
      ['cv_indicator_visibility', 'write'],
      ['cv_indicator_retry', 'write'],
      ['cv_indicator_inputs_get', 'read'],
    ]);
  });

  it.each([
    ['cv.indicator.definitions', { limit: 1 }, { offset: -1 }, '$.offset', 'below_minimum', false],
    ['cv.indicator.instances', { offset: 0 }, { limit: 101 }, '$.limit', 'above_maximum', true],
    ['cv.indicator.library', {}, { limit: '5' }, '$.limit', 'type_mismatch', false],
    ['cv.indicator.add', { indicatorId: 'builtin.ma', visible: false }, { visible: true }, '$.indicatorId', 'required_field_missing', true],
    ['cv.indicator.remove', { instanceId: 'ma' }, { instanceId: 7 }, '$.instanceId', 'type_mismatch', true],
    ['cv.indicator.inputs_set', { instanceId: 'ma', inputsJson: '{"period":9}' }, { instanceId: 'ma' }, '$.inputsJson', 'required_field_missing', true],
    ['cv.indicator.visibility', { instanceId: 'ma', visible: false }, { instanceId: 'ma', visible: 'no' }, '$.visible', 'type_mismatch', true],
    ['cv.indicator.retry', { instanceId: 'ma' }, { instanceId: 'ma', force: true }, '$.force', 'unexpected_field', true],
    ['cv.indicator.inputs_get', { instanceId: 'ma' }, {}, '$.instanceId', 'required_field_missing', true],
  ])('%s: a valid input is ok, an invalid one names where and why', async (toolId, valid, invalid, path, reason, onChart) => {
    const { call } = setup();
    const context = onChart ? chart : undefined;
    expect(await call(toolId, valid, context)).toMatchObject({ status: 'ok' });
    expect(await call(toolId, invalid, context)).toMatchObject({ status: 'error', code: 'invalid_request', path, reason });
  });

  it('pages definitions and instances with their inputs as canonical JSON and the readiness of the indicators', async () => {
    const { call, host } = setup();
    host.ready = false;
    expect(await call('cv.indicator.definitions', {})).toMatchObject({
      data: {
        items: [{ id: 'builtin.ma', indicatorVersion: 2, runtimeKind: 'trusted', description: 'Moving average', author: '' }],
        total: 1,
        ready: false,
        coverage: 'installed-definitions',
      },
    });
    const instances = await call('cv.indicator.instances', {}, chart);
    expect(instances).toMatchObject({ data: { items: [{ instanceId: 'ma', indicatorVersion: 2 }], coverage: 'current-chart-instances' } });
    const item = (instances as { data: { items: Array<{ inputsJson: string }> } }).data.items[0]!;
    expect(item.inputsJson).toBe(
      '{"color":"rgba(41, 98, 255, 0.5)","filled":false,"label":"","period":20,"source":"close","width":0.5}',
    );
    host.list = [{ ...host.list[0]!, failed: true, failurePhase: 'run', failureCode: 'x'.repeat(300) }];
    const failed = (await call('cv.indicator.instances', {}, chart)) as { data: { items: Array<Record<string, unknown>> } };
    expect(failed.data.items[0]).toMatchObject({ failed: true, failurePhase: 'run', failureCode: 'x'.repeat(128) });
    expect(failed.data.items[0]).not.toHaveProperty('sourceHash');
    expect(await call('cv.indicator.library', {})).toMatchObject({ data: { items: [], ready: false, coverage: 'user-library' } });
    host.records = [
      {
        id: 'user.wave',
        indicatorVersion: 3,
        manifest: { name: { 'zh-CN': '波浪', 'en-US': 'Wave' }, author: 'Ann', inputs: { n: { type: 'number', title: 'N', default: 1 } } },
      } as unknown as LibraryRecord,
    ];
    expect(((await call('cv.indicator.library', {})) as { data: unknown }).data).toEqual(
      {
        items: [
          {
            id: 'user.wave',
            name: 'Wave',
            indicatorVersion: 3,
            runtimeKind: 'user',
            description: '',
            author: 'Ann',
            inputsJson: '{"n":{"default":1,"title":"N","type":"number"}}',
          },
        ],
        total: 1,
        offset: 0,
        ready: true,
        coverage: 'user-library',
      },
    );
  });

  it('maps only the requested page: one record whose inputs exceed 131,072 bytes fails only the page that holds it', async () => {
    const { call, host } = setup();
    const record = (id: string, title: string) =>
      ({ id, indicatorVersion: 1, manifest: { name: id, inputs: { n: { type: 'number', title, default: 1 } } } }) as unknown as LibraryRecord;
    host.records = [record('user.a', 'A'), record('user.huge', 'x'.repeat(140_000)), record('user.c', 'C')];
    const ids = (reply: unknown) => (reply as { data: { items: Array<{ id: string }> } }).data.items.map((item) => item.id);
    const cases: Array<[Record<string, number>, string[] | 'invalid_output', number | undefined]> = [
      [{ limit: 1 }, ['user.a'], 1],
      [{ offset: 2, limit: 1 }, ['user.c'], undefined],
      [{ offset: 1, limit: 1 }, 'invalid_output', undefined],
      [{}, 'invalid_output', undefined],
    ];
    for (const [request, expected, nextOffset] of cases) {
      const reply = await call('cv.indicator.library', request);
      if (expected === 'invalid_output') expect(reply).toMatchObject({ status: 'error', code: 'invalid_output' });
      else {
        expect(ids(reply)).toEqual(expected);
        expect((reply as { data: { total: number; nextOffset?: number } }).data).toMatchObject({ total: 3 });
        expect((reply as { data: { nextOffset?: number } }).data.nextOffset).toBe(nextOffset);
      }
    }
    const listed: IndicatorDefinitionView[] = host.definitions();
    const huge = { ...listed[0]!, id: 'user.huge', inputs: { n: { type: 'number', title: 'x'.repeat(140_000), default: 1 } } };
    host.definitions = () => [...listed, huge] as never;
    expect(ids(await call('cv.indicator.definitions', { limit: 1 }))).toEqual(['builtin.ma']);
    expect(await call('cv.indicator.definitions', { offset: 1 })).toMatchObject({ status: 'error', code: 'invalid_output' });
  });

  it('changes an instance whose stored colour is rgba() or whose stored period is off its step', async () => {
    const { call, host } = setup();
    expect(await call('cv.indicator.inputs_set', { instanceId: 'ma', inputsJson: '{"period":9}' }, chart)).toMatchObject({
      status: 'ok',
      data: { instanceId: 'ma', indicatorId: 'builtin.ma', state: 'configured' },
    });
    expect(host.list[0]!.inputs).toMatchObject({ period: 9, color: 'rgba(41, 98, 255, 0.5)' });

    host.list = [{ ...host.list[0]!, inputs: { ...host.list[0]!.inputs, period: 2.5 } }];
    expect(await call('cv.indicator.inputs_set', { instanceId: 'ma', inputsJson: '{"source":"open"}' }, chart)).toMatchObject({
      status: 'ok',
    });
    // As in the configuration form, a stored value off its step gives way to the default.
    expect(host.list[0]!.inputs).toMatchObject({ period: 20, source: 'open' });
  });

  it('round-trips inputs_get into inputs_set, and adds with defaults for what is omitted', async () => {
    const { call, host } = setup();
    const read = (await call('cv.indicator.inputs_get', { instanceId: 'ma' }, chart)) as { data: { inputsJson: string } };
    expect(await call('cv.indicator.inputs_set', { instanceId: 'ma', inputsJson: read.data.inputsJson }, chart)).toMatchObject({
      status: 'ok',
    });
    expect(await call('cv.indicator.add', { indicatorId: 'builtin.ma', inputsJson: '{"color":"rgb(0, 0, 0)"}' }, chart)).toMatchObject({
      data: { instanceId: 'ma:1', state: 'configured' },
    });
    expect(host.list[1]!.inputs).toEqual({ period: 20, color: 'rgb(0, 0, 0)', source: 'close', filled: false, label: '', width: 0.5 });
  });

  it.each([
    ['{"period":7.5}', 'inputsJson.period', 'step_mismatch', 'step 1 from 1'],
    ['{"period":0}', 'inputsJson.period', 'out_of_range', 'number >= 1 <= 500'],
    ['{"period":"9"}', 'inputsJson.period', 'type_mismatch', 'finite number'],
    ['{"width":0.47}', null, null, null],
    ['{"colour":"#fff"}', 'inputsJson.colour', 'unknown_field', 'one of: period, color, source, filled, label, width'],
    ['{"color":"blue"}', 'inputsJson.color', 'invalid_color', null],
    ['{"color":"rgba(256, 0, 0, 1)"}', 'inputsJson.color', 'invalid_color', null],
    ['{"color":"#ABCDEF80"}', null, null, null],
    ['{"source":"high"}', 'inputsJson.source', 'invalid_option', 'one of: close, open'],
    ['{"filled":1}', 'inputsJson.filled', 'type_mismatch', 'boolean'],
    ['{"label":"ninechars"}', 'inputsJson.label', 'max_length_exceeded', 'string length <= 8'],
    ['[1]', 'inputsJson', 'type_mismatch', 'JSON object of indicator input fields'],
  ])('inputs %s', async (inputsJson, path, reason, expected) => {
    const { call, host } = setup();
    const reply = await call('cv.indicator.inputs_set', { instanceId: 'ma', inputsJson }, chart);
    if (path === null) {
      expect(reply).toMatchObject({ status: 'ok' });
      return;
    }
    expect(reply).toMatchObject({ status: 'error', code: 'invalid_request', path, reason, ...(expected === null ? {} : { expected }) });
    expect(host.list[0]!.inputs).toMatchObject({ period: 20, color: 'rgba(41, 98, 255, 0.5)' });
  });

  it('falls back to the default for a stored value the inputs no longer accept, and refuses text that is not JSON', () => {
    expect(checkIndicatorInputs('{}', MA_INPUTS, { period: 'x', source: 'gone', width: 0.47 })).toMatchObject({
      period: 20,
      source: 'close',
      width: 0.47,
    });
    expect(() => checkIndicatorInputs('{', MA_INPUTS)).toThrow('invalid_request');
  });

  it('removes and hides by instance, and an unknown instance is field_unavailable', async () => {
    const { call, host } = setup();
    expect(await call('cv.indicator.visibility', { instanceId: 'ma', visible: false }, chart)).toMatchObject({ data: { state: 'hidden' } });
    expect(host.list[0]!.visible).toBe(false);
    expect(await call('cv.indicator.remove', { instanceId: 'nope' }, chart)).toMatchObject({ code: 'field_unavailable' });
    expect(await call('cv.indicator.inputs_get', { instanceId: 'nope' }, chart)).toMatchObject({ code: 'field_unavailable' });
    expect(await call('cv.indicator.remove', { instanceId: 'ma' }, chart)).toMatchObject({ data: { state: 'removed' } });
    expect(host.list).toEqual([]);
  });
});
