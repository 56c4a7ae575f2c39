// Page start-up: evaluating the main module runs these steps in order, each
// awaiting the previous one.
//   1 restore the workspace storage (never fails)
//   2-4 market edition, providers, stored enablement re-applied (a rejection stops the page)
//   5 locale and theme
//   6-7 instrument list and the initial instrument
//   8 application state; the first chart's history request leaves
//   9 shell markup
//   10 chart and indicator hosts (hook)
//   11 panels, assistant and data connectors (hooks); every shell handler wired
//   12 realtime listeners (hook)
//   13 the start-up function, not awaited: the first chart, then, once it is
//      shown, data connectors, indicators and catalog paging (without an
//      initial instrument: catalog paging, then the first chart or the
//      no-provider state)
//   14 visibility handler and polling (hook)
// Later subsystems plug in through StartupHooks; each hook is optional.

import type { Bridge } from '../bridge';
import { readRejection } from '../bridge/errors';
import { commandClient, type Adjustment, type CommandClient } from '../bridge/commands';
import { requestFirstHistory, targetSelection, type OpenOptions } from '../chart/controller';
import { currentWindow, type CurrentWindow } from '../bridge/framework';
import { format } from '../i18n/messages';
import { CatalogLoader } from '../market/catalog';
import { embeddedRowSet } from '../market/embedded_catalog';
import { emptyInstrument, isEmptyInstrument, pickDefaultInstrument, type InstrumentRow } from '../market/instruments';
import { reconcileProviders } from '../market/providers';
import { prepareSearchOrder, prepareSearchTexts } from '../market/search';
import { securitiesCatalog } from '../market/securities_catalog';
import { closeOnBackdrop, layerTarget, wireEscapeOrder } from '../shell/dialogs';
import { wireColorPickers } from '../shell/color_picker';
import { aiPanelMarkup, byId, writeShell, type WidgetTab } from '../shell/markup';
import { shellMessages } from '../shell/messages';
import { SettingsDialog } from '../shell/settings_dialog';
import { Toast, setStatus } from '../shell/status';
import { WidgetBar, closeToolbarMenus, wireToolbarMenus, wireToolbarScroll } from '../shell/widget_bar';
import { restoreWorkspace, type WorkspaceStorage } from '../workspace/storage';
import { DataSourcesPanel } from '../features/data_sources/panel';
import { SymbolSearchDialog } from '../features/search/dialog';
import type { ChartLook } from '../features/settings/chart_settings';
import { ChartSettingsController, type PreviousCloseLine } from '../features/settings/controller';
import { settingsMessages } from '../features/settings/messages';
import { WatchlistPanel } from '../features/watchlist/panel';
import { startTranslator, translator } from '../i18n/translate';
import { appMessages as m } from './messages';
import { createAppState, readLocaleAndTheme, type AppState } from './state';

/** A component created at start-up and closed before the page unloads. */
export interface Closable {
  close(): Promise<void> | void;
}

export interface StartupHooks {
  /** Step 10: the chart, its series and the indicator hosts. */
  createChart?(workspace: Workspace): void;
  /** Step 11: the assistant, the MCP controller, the data-sources and tasks pages. */
  createPanels?(workspace: Workspace): void;
  /** Step 12: the realtime listeners; subscriptions await this. */
  registerRealtime?(workspace: Workspace): Promise<void>;
  /** Step 13.1: data connectors and tasks pages. */
  initializePanels?(workspace: Workspace): Promise<void>;
  /** Steps 13.2 to 13.5: indicators, user indicator library, refreshed controls. */
  restoreIndicators?(workspace: Workspace): Promise<void>;
  /**
   * Opens an instrument on the chart (history, quote, realtime); `null`
   * stands for a search that matched nothing. Step 13.8, the search dialog,
   * the provider settings and the capability tools come through here.
   */
  openInstrument?(
    workspace: Workspace,
    instrument: InstrumentRow | null,
    resolution: string,
    adjustment: Adjustment,
    options?: OpenOptions,
  ): Promise<void>;
  /** Drops the cached history of the current selection and opens it again (#refresh). */
  manualRefresh?(workspace: Workspace): Promise<void>;
  /** Invalidates every asynchronous chart step (realtime, polling, deep history). */
  cancelChartWork?(workspace: Workspace): void;
  /** Recolours the chart for the theme and chart settings (its palette is otherwise fixed at creation). */
  applyChartLook?(workspace: Workspace, look: ChartLook): void;
  /** The display time zone changed: the chart re-binds its time formatters (`workspace.chartSettings.displayTimeZone`). */
  displayTimeZoneChanged?(workspace: Workspace): void;
  /** A widget bar tab opened (its panel shows) or was left: market data, object tree and data window redraw through these. */
  widgetTabOpened?(workspace: Workspace, tab: WidgetTab): void;
  widgetTabLeft?(workspace: Workspace, tab: WidgetTab): void;
  /** The chart's previous-close line (the settings dialog's 昨收线 control); null until the chart exists. */
  previousCloseLine?(workspace: Workspace): PreviousCloseLine | null;
  /** Step 14: the visibility handler and polling. */
  startPolling?(workspace: Workspace): void;
  /** Before unload, in order: preferences, then the components to close. */
  savePreferences?(workspace: Workspace): void;
  closables?(workspace: Workspace): Closable[];
  /** The page-wide step of Escape, run before the open dialog closes. */
  pageEscape?(workspace: Workspace): void;
}

export interface Workspace {
  doc: Document;
  bridge: Bridge;
  commands: CommandClient;
  window: CurrentWindow;
  storage: WorkspaceStorage;
  state: AppState;
  catalog: CatalogLoader;
  offeredKinds: ReadonlySet<string>;
  toast: Toast;
  widgetBar: WidgetBar;
  settings: SettingsDialog;
  search: SymbolSearchDialog;
  dataSources: DataSourcesPanel;
  chartSettings: ChartSettingsController;
  watchlist: WatchlistPanel;
  /** The page's short form of the translator, for texts written into toasts, status lines and legends. */
  translate(text: string): string;
  /** Resolves when the start-up function has opened the first chart or entered the no-provider state. */
  started: Promise<void>;
  /** Opens an instrument at a resolution and adjustment (the chart's checks come first). */
  openInstrument(instrument: InstrumentRow | null, resolution: string, adjustment: Adjustment, options?: OpenOptions): Promise<void>;
  /** Opens the current selection again without its cached history. */
  manualRefresh(): Promise<void>;
  enterNoProviderState(): void;
  leaveNoProviderState(): void;
  /** Follows the real provider flags: keep, reopen the default, or the no-provider state. */
  settleChart(): void;
  toggleFullscreen(): Promise<void>;
  runHostBenchmark(): Promise<void>;
}

function applyTheme(doc: Document, locale: string, theme: string): void {
  doc.documentElement.lang = locale;
  for (const element of [doc.documentElement, doc.body]) {
    element.classList.toggle('theme-light', theme === 'light');
    element.classList.toggle('theme-dark', theme === 'dark');
  }
}

function showStartupFailure(root: HTMLElement, reason: unknown): void {
  const { code, message } = readRejection(reason);
  console.error('app.startup_failed', { code, message });
  const note = root.ownerDocument.createElement('p');
  note.id = 'startup-error';
  note.className = 'startup-error';
  note.setAttribute('role', 'alert');
  if (code !== null) note.dataset.code = code;
  note.textContent = format(m.startupFailed, { message });
  root.replaceChildren(note);
}

/**
 * Runs the start-up steps into `root` (#app). Resolves with the workspace,
 * or null when the edition or provider commands rejected (the page then
 * shows no shell, only the failure).
 */
export async function startApplication(
  root: HTMLElement,
  bridge: Bridge,
  hooks: StartupHooks = {},
  local: Storage = root.ownerDocument.defaultView!.localStorage,
): Promise<Workspace | null> {
  const doc = root.ownerDocument;
  const commands = commandClient(bridge);

  // 1
  const storage = await restoreWorkspace(bridge.closedBy === null ? commands : null, local);

  // 2-4
  let reconciled: Awaited<ReturnType<typeof reconcileProviders>>;
  try {
    reconciled = await reconcileProviders(commands, storage);
  } catch (reason) {
    showStartupFailure(root, reason);
    return null;
  }

  // 5
  const { locale, theme } = readLocaleAndTheme(storage);
  applyTheme(doc, locale, theme);

  // 6-7
  const embedded = embeddedRowSet(securitiesCatalog);
  const catalog = new CatalogLoader(commands, embedded.rows, reconciled.providers, async () => {
    const { securitiesCatalogAliases } = await import('../market/securities_catalog_aliases');
    embedded.attachAliases(securitiesCatalogAliases);
  });
  const initial = pickDefaultInstrument(catalog.current.instrumentList);

  // 8
  const state = createAppState(reconciled.edition, initial, locale, theme);
  // The first chart's bars are asked for now, beside the shell and the chart
  // being built; its open takes the reply over.
  if (hooks.openInstrument !== undefined && !isEmptyInstrument(initial) && catalog.current.enabledProviderIds.has(initial.providerId)) {
    const descriptor = catalog.current.providerById.get(initial.providerId);
    requestFirstHistory(commands, state, initial, state.currentResolution, state.currentAdjustment, descriptor);
  }

  // 9
  writeShell(root);
  startTranslator(doc.documentElement, locale);
  const translate = translator(locale);
  wireColorPickers(root);

  const toast = new Toast(byId(doc, 'chart-toast'), translate);
  const status = byId<HTMLButtonElement>(doc, 'status');
  const searchBox = byId<HTMLInputElement>(doc, 'search');
  let startedResolve: () => void = () => {};
  const started = new Promise<void>((resolve) => (startedResolve = resolve));

  const providerEnabled = (id: string) => catalog.current.enabledProviderIds.has(id);

  const workspace: Workspace = {
    doc,
    bridge,
    commands,
    window: currentWindow(bridge),
    storage,
    state,
    catalog,
    offeredKinds: reconciled.offeredKinds,
    toast,
    // Filled below before any hook sees the workspace.
    widgetBar: undefined as unknown as WidgetBar,
    settings: undefined as unknown as SettingsDialog,
    search: undefined as unknown as SymbolSearchDialog,
    dataSources: undefined as unknown as DataSourcesPanel,
    chartSettings: undefined as unknown as ChartSettingsController,
    watchlist: undefined as unknown as WatchlistPanel,
    translate,
    started,
    openInstrument(instrument, resolution, adjustment, options) {
      const opened = hooks.openInstrument?.(workspace, instrument, resolution, adjustment, options) ?? Promise.resolve();
      // The watchlist marks the current row and the star follows the chart.
      return opened.finally(() => workspace.watchlist.render());
    },
    manualRefresh() {
      return hooks.manualRefresh?.(workspace) ?? Promise.resolve();
    },
    enterNoProviderState() {
      hooks.cancelChartWork?.(workspace);
      state.selectionGeneration.begin();
      state.currentInstrument = emptyInstrument;
      state.chartBars = [];
      state.displayedQuote = null;
      state.seriesKind = 'ohlcv';
      state.dataRevision += 1;
      searchBox.value = '';
      byId(doc, 'legend-symbol').textContent = translate(m.noProvider);
      byId(doc, 'legend-values').textContent = '';
      const logo = byId(doc, 'instrument-logo');
      logo.replaceChildren();
      delete logo.dataset.instrument;
      byId(doc, 'chart-error').hidden = true;
      byId(doc, 'loading-layer').hidden = true;
      setStatus(status, translate(m.noProvider), null);
      status.disabled = true;
      byId(doc, 'adjustment-switcher').hidden = true;
      byId(doc, 'market-empty-state').hidden = false;
    },
    leaveNoProviderState() {
      byId(doc, 'market-empty-state').hidden = true;
      status.disabled = false;
    },
    settleChart() {
      const current = state.currentInstrument;
      if (!isEmptyInstrument(current) && providerEnabled(current.providerId)) {
        workspace.leaveNoProviderState();
        return;
      }
      const next = pickDefaultInstrument(catalog.current.instrumentList);
      if (isEmptyInstrument(next)) workspace.enterNoProviderState();
      else void workspace.openInstrument(next, state.currentResolution, state.currentAdjustment);
    },
    async toggleFullscreen() {
      try {
        const fullscreen = !(await workspace.window.isFullscreen());
        await workspace.window.setFullscreen(fullscreen);
        console.info('window.fullscreen.changed', { fullscreen });
      } catch (reason) {
        console.warn('window.fullscreen.change_failed', { error: readRejection(reason).message });
        toast.show(shellMessages.fullscreenFailed);
      }
    },
    async runHostBenchmark() {
      const generation = state.selectionGeneration.current;
      status.disabled = true;
      setStatus(status, translate(format(m.benchmarking, { count: 19 })), 'loading');
      try {
        const { probes } = await commands.call('benchmark_hosts', {});
        if (!state.selectionGeneration.isCurrent(generation)) return;
        const reachable = probes.filter((probe) => probe.ok);
        const best = reachable[0];
        if (best === undefined) setStatus(status, translate(m.benchmarkNoHost), 'error');
        else {
          setStatus(
            status,
            format(m.benchmarkResult, { host: best.host, latency: best.latencyMs ?? 0, reachable: reachable.length, total: probes.length }),
            'ready',
          );
        }
        status.title = probes
          .map((probe) => `${probe.host} · ${probe.ok ? `${probe.latencyMs ?? 0}ms` : (probe.error ?? m.probeFailed)}`)
          .join('\n');
      } catch (reason) {
        if (!state.selectionGeneration.isCurrent(generation)) return;
        setStatus(status, translate(m.benchmarkFailed), 'error');
        status.title = readRejection(reason).message;
      } finally {
        status.disabled = false;
      }
    },
  };

  workspace.chartSettings = new ChartSettingsController({
    doc,
    storage,
    state,
    toast: (text) => toast.show(text),
    translate,
    volumeActive: () => state.seriesKind === 'ohlcv' && state.chartBars.length > 0,
    applyLook: (look) => hooks.applyChartLook?.(workspace, look),
    timeZoneChanged: () => hooks.displayTimeZoneChanged?.(workspace),
    ...(hooks.previousCloseLine === undefined
      ? {}
      : {
          previousClose: {
            get: () => hooks.previousCloseLine?.(workspace)?.get() ?? true,
            set: (shown: boolean) => hooks.previousCloseLine?.(workspace)?.set(shown),
          },
        }),
  });

  // The shell's components exist before step 10, so that every hook gets a
  // whole workspace; step 11 wires them.
  const pages = doc.querySelector<HTMLElement>('.widget-bar-pages')!;
  pages.append(aiPanelMarkup(doc));
  workspace.widgetBar = new WidgetBar(doc, storage, {
    opened: (tab) => {
      if (tab === 'watchlist') {
        workspace.watchlist.render();
        void workspace.watchlist.refresh();
      }
      hooks.widgetTabOpened?.(workspace, tab);
    },
    left: (tab) => {
      if (tab === 'watchlist') workspace.watchlist.stop();
      hooks.widgetTabLeft?.(workspace, tab);
    },
    closeMenus: () => closeToolbarMenus(doc),
    toast: (text) => toast.show(text),
  });
  workspace.settings = new SettingsDialog(doc, {
    closeMenus: () => closeToolbarMenus(doc),
    applyingText: () => translate(settingsMessages.applying),
    reload: async () => {
      await storage.flush();
      doc.defaultView?.location.reload();
    },
  });
  workspace.watchlist = new WatchlistPanel({
    doc,
    storage,
    commands,
    lookup: () => catalog.current.instrumentLookup,
    provider: (id) => catalog.current.providerById.get(id),
    currentInstrument: () => state.currentInstrument,
    displayedQuote: () => state.displayedQuote,
    open: (instrument) => {
      workspace.search.selectInstrument(instrument);
      workspace.watchlist.render();
    },
    panelOpen: () => workspace.widgetBar.tab === 'watchlist',
    translate,
    locale: state.locale,
  });
  workspace.search = new SymbolSearchDialog(byId(doc, 'symbol-dialog-layer'), {
    instruments: () => catalog.current.instrumentList,
    enabledProviderIds: () => catalog.current.enabledProviderIds,
    offeredKinds: () => reconciled.offeredKinds,
    currentInstrument: () => state.currentInstrument,
    select: (instrument) => {
      const target = targetSelection(state);
      void workspace.openInstrument(instrument, target.resolution, target.adjustment);
    },
    addToWatchlist: (instrument) => workspace.watchlist.add(instrument),
    isInWatchlist: (instrument) => workspace.watchlist.has(instrument),
    canLoadMorePredictions: () => (catalog.state('polymarket', 'POLYMARKET')?.nextCursor ?? null) !== null,
    loadMorePredictions: () => {
      const polymarket = catalog.state('polymarket', 'POLYMARKET');
      if (polymarket !== undefined) void catalog.loadCatalogPage(polymarket);
    },
    opener: (mode) => doc.getElementById(mode === 'select' ? 'search' : 'watchlist-panel-add'),
    locale: state.locale,
    prepare: () => void catalog.loadAliases(),
  });
  workspace.dataSources = new DataSourcesPanel(workspace.settings.page('data'), {
    commands,
    storage,
    edition: () => state.marketEdition.edition,
    locale: () => state.locale,
    providers: () => catalog.current.providers,
    enabledProviderIds: () => catalog.current.enabledProviderIds,
    currentInstrument: () => state.currentInstrument,
    cancelChartWork: () => {
      hooks.cancelChartWork?.(workspace);
      state.selectionGeneration.begin();
    },
    refreshProviderCatalogs: () => catalog.refreshProviderCatalogs(),
    settleChart: () => workspace.settleChart(),
    rerender: () => workspace.search.refreshSources(),
    toast: (text) => toast.show(text),
  });
  // 10
  hooks.createChart?.(workspace);
  workspace.chartSettings.setTheme(state.theme, false);

  // 11
  workspace.settings.register('chart', {
    render: () => workspace.chartSettings.render(),
    apply: () => workspace.chartSettings.applyDialog(),
  });
  workspace.settings.register('data', {
    render: () => workspace.dataSources.render(),
    apply: async () => {
      await workspace.dataSources.apply();
    },
  });
  workspace.settings.register('language', { render: () => {}, apply: () => workspace.chartSettings.applyLanguage() });
  hooks.createPanels?.(workspace);
  wireShell(workspace, () => hooks.pageEscape?.(workspace));
  // The shell answers input from here on; the benchmarks read this mark.
  globalThis.performance?.mark?.('corvane.shell_interactive');
  catalog.snapshot.subscribe(() => {
    workspace.search.refreshAfterPage();
    workspace.watchlist.render();
  });

  // 12
  await hooks.registerRealtime?.(workspace);

  // 13
  void runStartupFunction(workspace, hooks).finally(() => {
    workspace.watchlist.render();
    root.dataset.startup = 'done';
    startedResolve();
    void catalog.loadAliases().then(() => prepareSearchWhenIdle(doc, catalog));
  });

  // 14
  hooks.startPolling?.(workspace);

  const unload = () => {
    hooks.savePreferences?.(workspace);
    void storage.flush();
    void closeInOrder(hooks.closables?.(workspace) ?? []);
  };
  doc.defaultView?.addEventListener('pagehide', unload, { once: true });
  return workspace;
}

// Idle time in an engine without idle callbacks (WebKitGTK, the engine the
// application ships): slices of at most IDLE_SLICE_MS, IDLE_SLICE_GAP_MS apart,
// so that input and painting keep their turn.
const IDLE_SLICE_MS = 8;
const IDLE_SLICE_GAP_MS = 16;
const IDLE_TIMEOUT_MS = 2000;

function requestIdle(view: Window, callback: (deadline: { timeRemaining(): number }) => void): void {
  if (typeof view.requestIdleCallback === 'function') {
    view.requestIdleCallback(callback, { timeout: IDLE_TIMEOUT_MS });
    return;
  }
  view.setTimeout(() => {
    const end = view.performance.now() + IDLE_SLICE_MS;
    callback({ timeRemaining: () => Math.max(0, end - view.performance.now()) });
  }, IDLE_SLICE_GAP_MS);
}

// Normalises the list's search texts and sorts it by code in idle time once
// start-up is done (its own work comes first), so the first keystroke does
// not pay for every row; follows the list as catalog pages arrive.
function prepareSearchWhenIdle(doc: Document, catalog: CatalogLoader): void {
  const view = doc.defaultView;
  if (view === null) return;
  let rows = catalog.current.instrumentList;
  let next = 0;
  let scheduled = false;
  const step = (deadline: { timeRemaining(): number }) => {
    scheduled = false;
    if (next < rows.length) {
      next = prepareSearchTexts(rows, next, () => deadline.timeRemaining() > 2);
      schedule(); // the next slice, or the sort in an idle period of its own
    } else {
      prepareSearchOrder(rows);
    }
  };
  const schedule = () => {
    if (scheduled) return;
    scheduled = true;
    requestIdle(view, step);
  };
  catalog.snapshot.subscribe((snapshot) => {
    rows = snapshot.instrumentList;
    next = 0; // rows already done are found in the cache at once
    schedule();
  });
  schedule();
}

async function closeInOrder(components: Closable[]): Promise<void> {
  for (const component of components) {
    try {
      await component.close();
    } catch {
      // closing goes on whatever one component answers
    }
  }
}

/**
 * The first chart goes first: its history request left at step 8, and the
 * panels' and indicators' restore and the catalog paging wait until its bars
 * are painted (or it failed, or FIRST_CHART_WAIT_MS passed on a slow
 * network), so that their work does not hold the first frame back.
 * Restored indicators attach to whatever bars the chart holds.
 */
async function runStartupFunction(workspace: Workspace, hooks: StartupHooks): Promise<void> {
  let instrument = workspace.state.currentInstrument;
  let opening: Promise<void> | null = null;
  if (!isEmptyInstrument(instrument)) {
    opening = openFirstChart(workspace, instrument);
    await firstChartShown(workspace.doc, opening);
  }
  const restoring = restorePanelsAndIndicators(workspace, hooks);
  const loading = workspace.catalog.refreshProviderCatalogs();
  if (opening === null) {
    await loading;
    instrument = pickDefaultInstrument(workspace.catalog.current.instrumentList);
    if (isEmptyInstrument(instrument)) workspace.enterNoProviderState();
    else opening = openFirstChart(workspace, instrument);
  }
  await Promise.all([restoring, opening]);
}

// How long the rest of start-up waits for the first chart's bars before it
// goes on beside the request.
const FIRST_CHART_WAIT_MS = 1000;

/** Resolves once `opening` has settled and the frame that shows its result has been painted, or after FIRST_CHART_WAIT_MS. */
function firstChartShown(doc: Document, opening: Promise<void>): Promise<void> {
  const view = doc.defaultView;
  if (view === null) return opening.catch(() => {});
  return new Promise<void>((resolve) => {
    const timer = view.setTimeout(resolve, FIRST_CHART_WAIT_MS);
    const done = () => {
      view.clearTimeout(timer);
      resolve();
    };
    // A task queued from an animation frame runs after that frame's rendering.
    const painted = () => view.requestAnimationFrame(() => view.setTimeout(done, 0));
    void opening.then(painted, painted);
  });
}

async function restorePanelsAndIndicators(workspace: Workspace, hooks: StartupHooks): Promise<void> {
  try {
    await hooks.initializePanels?.(workspace);
  } catch (reason) {
    console.warn('app.panels_failed', { error: readRejection(reason).message });
  }
  try {
    await hooks.restoreIndicators?.(workspace);
  } catch (reason) {
    console.warn('app.indicators_failed', { error: readRejection(reason).message });
  }
}

function openFirstChart(workspace: Workspace, instrument: InstrumentRow): Promise<void> {
  const { state } = workspace;
  const adjustment = instrument.kind === 'crypto' || instrument.kind === 'prediction' ? 'none' : state.currentAdjustment;
  return workspace.openInstrument(instrument, state.currentResolution, adjustment);
}

function wireShell(workspace: Workspace, pageEscape: () => void): void {
  const { doc, state, catalog } = workspace;
  workspace.widgetBar.wire();
  wireToolbarMenus(doc);
  wireToolbarScroll(doc);
  workspace.settings.wire();
  workspace.chartSettings.wire(workspace.settings);
  workspace.watchlist.wire();
  workspace.search.build();

  const searchBox = byId<HTMLInputElement>(doc, 'search');
  searchBox.addEventListener('click', () => workspace.search.open('select'));
  searchBox.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    workspace.search.open('select');
  });
  byId(doc, 'open').addEventListener('click', () => workspace.search.open('select'));
  byId(doc, 'watchlist-panel-add').addEventListener('click', () => workspace.search.open('watchlist'));
  byId(doc, 'open-chart-settings').addEventListener('click', () => workspace.settings.open('symbol'));
  byId(doc, 'open-market-provider-settings').addEventListener('click', () => workspace.settings.open('data'));
  byId(doc, 'toggle-fullscreen').addEventListener('click', () => void workspace.toggleFullscreen());
  byId(doc, 'status').addEventListener('click', () => {
    const current = state.currentInstrument;
    if (current.providerId === 'none' || !catalog.current.enabledProviderIds.has(current.providerId)) return;
    if (current.providerId === 'tdx') void workspace.runHostBenchmark();
    else void workspace.manualRefresh();
  });
  byId(doc, 'refresh').addEventListener('click', () => void workspace.manualRefresh());

  for (const id of ['indicator-picker-layer', 'user-indicator-import-layer', 'indicator-config-layer']) {
    const layer = byId(doc, id);
    closeOnBackdrop(layer, () => (layer.hidden = true));
  }
  wireEscapeOrder(doc, [
    layerTarget(byId(doc, 'user-indicator-import-layer')),
    layerTarget(byId(doc, 'indicator-config-layer')),
    layerTarget(byId(doc, 'indicator-picker-layer')),
    layerTarget(byId(doc, 'chart-settings-layer'), () => workspace.settings.close()),
  ], pageEscape);
}
