import { beforeEach, describe, expect, it, vi } from 'vitest';
import { startApplication, type Workspace } from '../../../src/app/startup';
import type { ProviderDescriptor } from '../../../src/bridge/commands';
import { CHART_SETTINGS_KEY, defaultAppearance, defaultChartSettings, type ChartLook } from '../../../src/features/settings/chart_settings';
import { ChartController } from '../../../src/chart/controller';
import { browserScheduler } from '../../../src/chart/scheduler';
import { descriptor } from '../market/fixtures';
import { RecordingSurface, bars, reply } from '../chart/rig';
import { scriptedBridge } from './scripted_transport';

// The search preparation, spied on as start-up calls it.
const prepared = vi.hoisted(() => ({ orders: [] as unknown[][], startupWhenCalled: [] as Array<string | undefined> }));
vi.mock('../../../src/market/search', async (original) => {
  const search = await original<typeof import('../../../src/market/search')>();
  return {
    ...search,
    prepareSearchOrder: (rows: Parameters<typeof search.prepareSearchOrder>[0]) => {
      prepared.orders.push([...rows]);
      // A page of an earlier test may still prepare once the file's document is gone.
      prepared.startupWhenCalled.push(typeof document === 'undefined' ? undefined : document.getElementById('app')?.dataset.startup);
      search.prepareSearchOrder(rows);
    },
  };
});

function market(enabledIds: string[], extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const providers: ProviderDescriptor[] = ['tdx', 'binance_spot', 'binance_usdm', 'okx_spot'].map((id) => descriptor(id, enabledIds.includes(id)));
  const store: Record<string, string> = {};
  return scriptedBridge((cmd, args) => {
    if (cmd in extra) return extra[cmd]!(args);
    switch (cmd) {
      case 'workspace_state_load':
        return { ...store };
      case 'workspace_state_merge':
      case 'workspace_state_set':
        return null;
      case 'get_market_edition':
        return { edition: 'global', defaultEnabledProviderIds: [] };
      case 'list_market_providers':
        return structuredClone(providers);
      case 'set_market_provider_enabled':
        providers.find((p) => p.id === args.providerId)!.enabled = args.enabled as boolean;
        return null;
      case 'list_market_catalog_page':
        return { symbols: [], nextCursor: null };
      default:
        throw `Command ${cmd} not found`;
    }
  });
}

async function start(bridge: ReturnType<typeof market>['bridge'], hooks = {}) {
  document.body.innerHTML = '<main id="app"></main>';
  const root = document.getElementById('app')!;
  const workspace = await startApplication(root, bridge, hooks, localStorage);
  await workspace?.started;
  return { root, workspace };
}

beforeEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

const saic = (workspace: Workspace) => workspace.catalog.current.instrumentList.find((row) => row.symbol === 'SH:600104');

describe('start-up', () => {
  it('runs the steps in order and opens SH:600000 at 1D when tdx is enabled', async () => {
    const { bridge, calls } = market(['tdx', 'binance_spot']);
    const order: string[] = [];
    const preparedBefore = prepared.orders.length;
    const { root, workspace } = await start(bridge, {
      createChart: () => order.push('chart'),
      createPanels: () => order.push('panels'),
      registerRealtime: async () => void order.push('realtime'),
      initializePanels: async () => void order.push('initialize'),
      restoreIndicators: async () => void order.push('indicators'),
      openInstrument: async (_w: unknown, instrument: { symbol: string }, resolution: string) => void order.push(`open ${instrument.symbol} ${resolution}`),
      startPolling: () => order.push('polling'),
    });
    expect(calls.slice(0, 3).map((call) => call.cmd)).toEqual(['workspace_state_load', 'get_market_edition', 'list_market_providers']);
    expect(calls.filter((call) => call.cmd === 'list_market_providers')).toHaveLength(2); // start-up, then catalog refresh
    // The start-up function runs up to its first wait before step 14 registers polling; the
    // first chart's request goes first, and the panels' and indicators' restore follow once it is shown.
    expect(order).toEqual(['chart', 'panels', 'realtime', 'open SH:600000 1D', 'polling', 'initialize', 'indicators']);
    expect(root.dataset.startup).toBe('done');
    expect(workspace!.state.currentResolution).toBe('1D');
    expect(document.documentElement.classList.contains('theme-dark')).toBe(true);
    expect((document.getElementById('search') as HTMLInputElement).value).toBe('600000');
    // Its aliases and the search preparation that follows them run after start-up: let them end
    // here, so that this page asks for no idle time while the next test watches for it.
    await vi.waitFor(() => expect(prepared.orders.length).toBeGreaterThan(preparedBefore), { timeout: 30_000, interval: 20 });
  });

  it('loads the catalog’s aliases once start-up is done, then asks for idle time to prepare the search', async () => {
    const { bridge } = market(['tdx']);
    const stateWhenAsked: Array<string | undefined> = [];
    const idle: IdleRequestCallback[] = [];
    vi.stubGlobal('requestIdleCallback', (callback: IdleRequestCallback) => {
      stateWhenAsked.push(document.getElementById('app')?.dataset.startup);
      idle.push(callback);
      return idle.length;
    });
    try {
      const { workspace } = await start(bridge);
      await vi.waitFor(() => expect(saic(workspace!)?.aliases).toContain('上海汽车集团股份有限公司'), { timeout: 30_000, interval: 20 });
      await vi.waitFor(() => expect(stateWhenAsked.length).toBeGreaterThan(0), { timeout: 30_000, interval: 20 });
      // (an earlier test's page may ask too, once its aliases are in: also after its start-up)
      expect(stateWhenAsked.every((state) => state === 'done')).toBe(true);
      // Slice after slice until every row is prepared and sorted; then nothing more is asked for.
      for (let i = 0; i < idle.length && i < 1000; i += 1) idle[i]!({ didTimeout: false, timeRemaining: () => 50 });
      expect(idle.length).toBeGreaterThan(1);
      expect(idle.length).toBeLessThan(1000);
      expect(workspace!.catalog.current.instrumentList.length).toBeGreaterThan(7000);
    } finally {
      vi.unstubAllGlobals();
    }
  }, 60_000);

  it('loads no aliases during start-up; a search opened then asks for them and lists by them once they are in', async () => {
    const { bridge } = market(['tdx']);
    let release: () => void = () => {};
    const chartOpened = new Promise<void>((resolve) => (release = resolve));
    document.body.innerHTML = '<main id="app"></main>';
    const root = document.getElementById('app')!;
    // The first chart waits (a slow host), so start-up is not done while the user searches.
    const workspace = (await startApplication(root, bridge, { openInstrument: () => chartOpened }, localStorage))!;
    // Time enough for a load that start-up should not have asked for.
    await new Promise((resolve) => setTimeout(resolve, 200));
    expect(root.dataset.startup).toBeUndefined();
    expect(saic(workspace)?.name).toBe('上汽集团');
    expect(saic(workspace)?.aliases).toBeUndefined();
    document.getElementById('search')!.click();
    const input = document.getElementById('symbol-search-input') as HTMLInputElement;
    input.value = 'sqjt';
    input.dispatchEvent(new Event('input'));
    const first = () => document.querySelector('.symbol-result-row')?.getAttribute('data-symbol') ?? null;
    await vi.waitFor(() => expect(first()).toBe('SH:600104'), { timeout: 30_000, interval: 20 });
    expect(root.dataset.startup).toBeUndefined();
    release();
    await workspace.started;
  }, 60_000);

  it('prepares the search in timed slices after start-up where the engine has no idle callbacks', async () => {
    const { bridge } = market(['tdx']);
    vi.stubGlobal('requestIdleCallback', undefined);
    prepared.orders.length = 0;
    prepared.startupWhenCalled.length = 0;
    try {
      const { workspace } = await start(bridge);
      const list = workspace!.catalog.current.instrumentList;
      expect(list.length).toBeGreaterThan(7000);
      await vi.waitFor(() => expect(prepared.orders.some((rows) => rows.length === list.length)).toBe(true), { timeout: 60_000, interval: 50 });
      expect(prepared.startupWhenCalled.every((state) => state === 'done')).toBe(true);
    } finally {
      vi.unstubAllGlobals();
    }
  }, 90_000);

  it('hands the chart hook a whole workspace', async () => {
    const { bridge } = market(['tdx']);
    const seen: unknown[] = [];
    await start(bridge, {
      createChart: (workspace: { widgetBar: unknown; settings: unknown; search: unknown; dataSources: unknown }) =>
        seen.push(workspace.widgetBar, workspace.settings, workspace.search, workspace.dataSources),
    });
    expect(seen).toHaveLength(4);
    for (const part of seen) expect(part).toBeDefined();
  });

  it('with tdx disabled and binance_spot enabled the first chart is BINANCE:BTCUSDT with no adjustment', async () => {
    const { bridge } = market(['binance_spot']);
    const opened: string[] = [];
    const { workspace } = await start(bridge, { openInstrument: async (_w: unknown, i: { symbol: string }, _r: string, adjustment: string) => void opened.push(`${i.symbol} ${adjustment}`) });
    expect(opened).toEqual(['BINANCE:BTCUSDT none']);
    expect(workspace!.state.currentAdjustment).toBe('none');
    expect(document.getElementById('adjustment-switcher')!.hidden).toBe(true);
  });

  it('with every provider disabled it enters the no-provider state after catalog loading and opens nothing', async () => {
    const { bridge, calls } = market([]);
    const openInstrument = vi.fn();
    await start(bridge, { openInstrument });
    expect(openInstrument).not.toHaveBeenCalled();
    expect(calls.some((call) => call.cmd === 'get_history_bars')).toBe(false);
    expect(document.getElementById('market-empty-state')!.hidden).toBe(false);
    const status = document.getElementById('status') as HTMLButtonElement;
    expect(status.className).toBe('connection-status');
    expect(status.disabled).toBe(true);
    expect(status.textContent).toBe('未启用行情源');
  });

  it('stops before the shell when the edition is refused', async () => {
    const { bridge } = market(['tdx'], {
      get_market_edition: () => {
        throw { code: 'market_unavailable', message: '行情服务不可用' };
      },
    });
    const { root, workspace } = await start(bridge);
    expect(workspace).toBeNull();
    expect(root.querySelector('.app-shell')).toBeNull();
    expect(root.textContent).toContain('行情服务不可用');
  });

  it('reads the stored locale and theme, and falls back when they are unknown', async () => {
    localStorage.setItem('corvane-zozi.theme.v1', 'light');
    localStorage.setItem('corvane-zozi.locale.v1', 'xx');
    const { bridge } = market(['tdx'], {
      workspace_state_load: () => ({
        'corvane-zozi.native.workspace-ready.v1': '1',
        'corvane-zozi.theme.v1': 'light',
        'corvane-zozi.locale.v1': 'xx',
      }),
    });
    const { workspace } = await start(bridge);
    expect(workspace!.state.theme).toBe('light');
    expect(workspace!.state.locale).toBe('zh-CN');
    expect(document.body.classList.contains('theme-light')).toBe(true);
    expect(document.documentElement.lang).toBe('zh-CN');
  });

  it('before unload saves preferences, flushes and closes the components in order, ignoring failures', async () => {
    const { bridge } = market(['tdx']);
    const order: string[] = [];
    await start(bridge, {
      savePreferences: () => order.push('preferences'),
      closables: () => [
        { close: () => void order.push('data-sources page') },
        {
          close: async () => {
            order.push('task library');
            throw new Error('already closed');
          },
        },
        { close: () => void order.push('runtime') },
      ],
    });
    window.dispatchEvent(new Event('pagehide'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(order).toEqual(['preferences', 'data-sources page', 'task library', 'runtime']);
  });

  it('restores panels, indicators and catalog pages once the first chart is shown, or when its history is slower than the wait', async () => {
    // The chart shows a failed open itself and resolves, like a shown one.
    for (const outcome of ['shown', 'hanging'] as const) {
      const { bridge, calls } = market(['tdx']);
      const order: string[] = [];
      let settle: () => void = () => {};
      const opened = new Promise<void>((resolve) => (settle = resolve));
      document.body.innerHTML = '<main id="app"></main>';
      const workspace = await startApplication(document.getElementById('app')!, bridge, {
        initializePanels: async () => void order.push('initialize'),
        restoreIndicators: async () => void order.push('indicators'),
        openInstrument: () => {
          order.push('open');
          return opened;
        },
      }, localStorage);
      const pagesAsked = () => calls.filter((call) => call.cmd === 'list_market_providers').length > 1;
      await new Promise((resolve) => setTimeout(resolve, 50));
      expect(order, outcome).toEqual(['open']);
      expect(pagesAsked(), outcome).toBe(false);
      if (outcome !== 'hanging') settle();
      await vi.waitFor(() => expect(order, outcome).toEqual(['open', 'initialize', 'indicators']), { timeout: 5000 });
      await vi.waitFor(() => expect(pagesAsked(), outcome).toBe(true), { timeout: 5000 });
      if (outcome === 'hanging') settle();
      await workspace!.started;
    }
  });
});

describe('the first chart’s history', () => {
  // The chart controller the page builds at step 10, opening instruments for start-up.
  function chartHooks(surface: RecordingSurface, seen: { callsAtChart: string[] }) {
    let chart: ChartController | null = null;
    return {
      createChart: (workspace: Workspace) => {
        seen.callsAtChart = [];
        const { catalog } = workspace;
        chart = new ChartController(
          {
            doc: workspace.doc,
            commands: workspace.commands,
            state: workspace.state,
            storage: workspace.storage,
            toast: (text) => workspace.toast.show(text),
            provider: (id) => catalog.current.providerById.get(id),
            providerEnabled: (id) => catalog.current.enabledProviderIds.has(id),
            enterNoProviderState: () => workspace.enterNoProviderState(),
            leaveNoProviderState: () => workspace.leaveNoProviderState(),
            translate: workspace.translate,
          },
          surface,
          browserScheduler(),
        );
        chart.wire();
      },
      openInstrument: (_w: Workspace, ...open: Parameters<ChartController['openInstrument']>) => chart!.openInstrument(...open),
    };
  }

  const END = Date.UTC(2026, 11, 15) / 1000;

  it.each([
    ['answered', () => reply('SH:600000', bars(300, END, 86400))],
    [
      'refused',
      () => {
        throw { code: 'market_data_unavailable', message: '通达信主站均不可用' };
      },
    ],
  ] as const)('is asked for once, before the chart is built, and the first open shows what it %s', async (outcome, answer) => {
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const { bridge, calls } = market(['tdx'], {
      activate_history_incarnation: () => null,
      get_history_bars: async () => {
        await held;
        return answer();
      },
    });
    const surface = new RecordingSurface();
    const seen = { callsAtChart: [] as string[] };
    const hooks = chartHooks(surface, seen);
    document.body.innerHTML = '<main id="app"></main>';
    const workspace = await startApplication(document.getElementById('app')!, bridge, {
      ...hooks,
      createChart: (w: Workspace) => {
        hooks.createChart(w);
        seen.callsAtChart = calls.map((call) => call.cmd);
      },
    }, localStorage);
    expect(seen.callsAtChart, outcome).toContain('get_history_bars');
    expect(seen.callsAtChart, outcome).not.toContain('activate_history_incarnation');
    await vi.waitFor(() => expect(calls.some((call) => call.cmd === 'activate_history_incarnation')).toBe(true));
    release();
    await workspace!.started;

    const history = calls.filter((call) => call.cmd === 'get_history_bars');
    expect(history, outcome).toHaveLength(1);
    expect(history[0]!.args, outcome).toMatchObject({ symbol: 'SH:600000', providerId: 'tdx', resolution: '1D', adjustment: 'none', count: 300, includeQuote: false });
    // Under the incarnation its open activated.
    const activated = calls.filter((call) => call.cmd === 'activate_history_incarnation').map((call) => call.args.requestIncarnation);
    expect(activated, outcome).toEqual([history[0]!.args.requestIncarnation]);
    expect(workspace!.state.earlyHistory, outcome).toBeNull();
    const status = document.querySelector('#status span')!.textContent;
    if (outcome === 'answered') {
      expect(surface.writes.map((written) => written.length)).toEqual([300]);
      expect(workspace!.state.chartBars).toHaveLength(300);
      expect(status).toBe('h1 · 5ms');
      expect(document.getElementById('chart-error')!.hidden).toBe(true);
    } else {
      expect(surface.writes).toEqual([]);
      expect(document.getElementById('chart-error')!.hidden).toBe(false);
      expect(document.getElementById('chart-error')!.textContent).toContain('无法连接通达信主站');
      expect(status).toBe('连接异常');
      expect(document.getElementById('status')!.title).toContain('通达信主站均不可用');
    }
  });

  it('is left unused when the first open is not the one it was asked for, which asks on its own', async () => {
    const { bridge, calls } = market(['tdx'], {
      activate_history_incarnation: () => null,
      get_history_bars: (args) => reply(args.symbol as string, bars(20, END, 86400)),
    });
    const surface = new RecordingSurface();
    const hooks = chartHooks(surface, { callsAtChart: [] });
    document.body.innerHTML = '<main id="app"></main>';
    const workspace = await startApplication(document.getElementById('app')!, bridge, {
      ...hooks,
      // Another open begins a generation before the first chart's.
      createPanels: (w: Workspace) => w.state.selectionGeneration.begin(),
    }, localStorage);
    await workspace!.started;
    const history = calls.filter((call) => call.cmd === 'get_history_bars');
    expect(history).toHaveLength(2);
    expect(history[1]!.args.requestIncarnation).toBe((history[0]!.args.requestIncarnation as number) + 1);
    expect(workspace!.state.chartBars).toHaveLength(20);
    expect(workspace!.state.earlyHistory).toBeNull();
  });
});

describe('the settings dialog as start-up wires it (colour picker, previous-close hook)', () => {
  const stored = (settings: object) => ({
    workspace_state_load: () => ({
      'corvane-zozi.native.workspace-ready.v1': '1',
      [CHART_SETTINGS_KEY]: JSON.stringify({ ...defaultChartSettings(), ...settings, version: 2 }),
    }),
  });
  const swatch = (selector: string) => (document.querySelector(selector)!.nextElementSibling as HTMLElement).style.getPropertyValue('--cv-selected-color');

  it('every swatch shows its colour on opening; a colour picked in the picker is what confirm stores and applies', async () => {
    vi.stubGlobal('requestAnimationFrame', (callback: () => void) => callback());
    const looks: ChartLook[] = [];
    const { workspace } = await start(market(['tdx'], stored({ upColor: '#123456', borderDownColor: '#abcdef' })).bridge, {
      applyChartLook: (_w: unknown, look: ChartLook) => looks.push(look),
    });
    workspace!.settings.open('symbol');
    expect(document.querySelector<HTMLInputElement>('[data-chart-setting="upColor"]')!.type).toBe('text');
    expect(swatch('[data-chart-setting="upColor"]')).toBe('#123456');
    expect(swatch('[data-chart-setting="borderDownColor"]')).toBe('#abcdef');
    expect(swatch('[data-chart-appearance-color="backgroundColor"]')).toBe(defaultAppearance('dark').backgroundColor);

    (document.querySelector('[data-chart-setting="upColor"]')!.nextElementSibling as HTMLButtonElement).click();
    document.querySelector<HTMLButtonElement>('.cv-color-cell[data-color="#2962ff"]')!.click();
    expect(swatch('[data-chart-setting="upColor"]')).toBe('#2962ff');
    await workspace!.settings.confirm();
    const saved = JSON.parse(localStorage.getItem(CHART_SETTINGS_KEY)!);
    expect([saved.upColor, saved.borderDownColor]).toEqual(['#2962ff', '#abcdef']);
    expect(looks.at(-1)!.candles.upColor).toBe('#2962ff');
    // Reopened, the swatch shows what was stored.
    workspace!.settings.open('symbol');
    expect(swatch('[data-chart-setting="upColor"]')).toBe('#2962ff');
    vi.unstubAllGlobals();
  });

  it.each([
    ['with the chart hook, 昨收线 shows and its confirm reaches the line', true],
    ['without one it stays hidden', false],
  ])('%s', async (_, hooked) => {
    vi.stubGlobal('requestAnimationFrame', (callback: () => void) => callback());
    let shown = false;
    const line = { get: () => shown, set: (value: boolean) => void (shown = value) };
    const { workspace } = await start(market(['tdx']).bridge, hooked ? { previousCloseLine: () => line } : {});
    workspace!.settings.open('scales');
    const control = document.getElementById('chart-previous-close') as HTMLInputElement;
    expect(control.closest('label')!.hidden).toBe(!hooked);
    if (hooked) {
      expect(control.checked).toBe(false);
      control.checked = true;
      await workspace!.settings.confirm();
      expect(shown).toBe(true);
    }
    vi.unstubAllGlobals();
  });
});

describe('watchlist mode of the symbol dialog', () => {
  it('adds to the watchlist, which stores the key and marks the row added', async () => {
    vi.stubGlobal('requestAnimationFrame', (callback: () => void) => callback());
    const { workspace } = await start(market(['tdx']).bridge);
    const button = document.getElementById('watchlist-panel-add')!;
    expect(button.hidden).toBe(false);
    button.click();
    expect(workspace!.search.mode).toBe('watchlist');
    document.querySelector<HTMLElement>('.symbol-result-row')!.click();
    expect(workspace!.watchlist.entries).toHaveLength(1);
    expect(JSON.parse(localStorage.getItem('corvane-zozi.watchlist.v1')!).symbols).toEqual(workspace!.watchlist.entries);
    expect(document.querySelector('.symbol-result-row')!.classList.contains('added')).toBe(true);
    vi.unstubAllGlobals();
  });
});

describe('widget bar tabs', () => {
  it('hand opened and left tabs to the hooks, after the watchlist has started or stopped its refresh', async () => {
    const seen: string[] = [];
    const { workspace } = await start(market(['tdx']).bridge, {
      widgetTabOpened: (_w: unknown, tab: string) => seen.push(`open ${tab}`),
      widgetTabLeft: (_w: unknown, tab: string) => seen.push(`left ${tab}`),
    });
    document.getElementById('watchlist-toggle')!.click();
    document.getElementById('market-data-toggle')!.click();
    document.getElementById('market-data-toggle')!.click();
    expect(seen).toEqual(['open watchlist', 'left watchlist', 'open market-data', 'left market-data']);
    expect(workspace!.widgetBar.tab).toBeNull();
  });
});

describe('host benchmark', () => {
  it('shows the fastest reachable host with the counts, and every probe in the title', async () => {
    const { bridge } = market(['tdx'], {
      benchmark_hosts: () => ({
        probes: [
          { host: '1.1.1.1:7709', ok: true, latencyMs: 31, error: null },
          { host: '2.2.2.2:7709', ok: false, latencyMs: null, error: 'timed out' },
          { host: '3.3.3.3:7709', ok: false, latencyMs: null, error: null },
        ],
      }),
    });
    const { workspace } = await start(bridge);
    await workspace!.runHostBenchmark();
    const status = document.getElementById('status') as HTMLButtonElement;
    expect(status.className).toBe('connection-status ready');
    expect(status.querySelector('span')!.textContent).toBe('1.1.1.1:7709 · 31ms · 1/3');
    expect(status.title).toBe('1.1.1.1:7709 · 31ms\n2.2.2.2:7709 · timed out\n3.3.3.3:7709 · 失败');
    expect(status.disabled).toBe(false);
  });

  it('leaves the status alone when the selection changed meanwhile', async () => {
    let answer: (value: unknown) => void = () => {};
    const { bridge } = market(['tdx'], { benchmark_hosts: () => new Promise((resolve) => (answer = resolve)) });
    const { workspace } = await start(bridge);
    const running = workspace!.runHostBenchmark();
    await new Promise((resolve) => setTimeout(resolve, 0));
    workspace!.state.selectionGeneration.begin();
    answer({ probes: [] });
    await running;
    const status = document.getElementById('status') as HTMLButtonElement;
    expect(status.querySelector('span')!.textContent).toBe('正在测试 19 台主站');
    expect(status.disabled).toBe(false);
  });
});
