// The shell's markup: toolbar, drawing rail, chart stage, widget bar and the
// dialog layers, written once into #app and afterwards only shown or
// hidden. The ids and roles are fixed; other parts look elements up by id.
// Only our own constant texts go into this template; everything that comes
// from venues, catalogs or the user is set later through textContent.

import { CHART_TYPE_ICONS, ICONS } from './icons';
import { shellMessages as m } from './messages';

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function t(text: string): string {
  return text.replace(/[&<>"']/g, (char) => ESCAPES[char]!);
}

const TIME_RANGES = ['5y', '1y', '6m', '3m', '1m', '5d', '1d'];
const SETTINGS_TABS: Array<[string, string]> = [
  ['symbol', m.settingsSymbol],
  ['data', m.settingsData],
  ['status', m.settingsStatus],
  ['scales', m.settingsScales],
  ['appearance', m.settingsAppearance],
  ['about', m.settingsAbout],
];
export const WIDGET_TABS = ['watchlist', 'market-data', 'drawing-manager', 'data-window', 'ai'] as const;
export type WidgetTab = (typeof WIDGET_TABS)[number];
const TAB_LABELS: Record<WidgetTab, string> = {
  watchlist: m.watchlist,
  'market-data': m.marketData,
  'drawing-manager': m.drawingManager,
  'data-window': m.dataWindow,
  ai: m.ai,
};

/** The panel element id of each widget bar tab. */
export const TAB_PANELS: Record<WidgetTab, string> = {
  watchlist: 'watchlist-panel',
  'market-data': 'market-data-panel',
  'drawing-manager': 'drawing-manager',
  'data-window': 'data-window-panel',
  ai: 'ai-panel',
};

function toolbar(): string {
  // Both theme glyphs; the stylesheet shows the one a click switches to (by the toggle's data-mode).
  const themeIcons = `<span class="theme-icon-light">${ICONS.sun}</span><span class="theme-icon-dark">${ICONS.moon}</span>`;
  return `
  <header class="chart-toolbar">
    <input id="search" class="symbol-search" type="text" readonly value="600000" aria-label="${t(m.searchLabel)}"
      aria-haspopup="dialog" aria-controls="symbol-search-dialog" aria-expanded="false" />
    <button id="open" type="button" class="toolbar-button" title="${t(m.openSymbol)}" aria-label="${t(m.openSymbol)}">${ICONS.plus}</button>
    <button id="watchlist-add" type="button" class="toolbar-button" title="${t(m.watchlistAdd)}" aria-label="${t(m.watchlistAdd)}">${ICONS.star}</button>
    <div class="resolution-switcher" role="group" aria-label="${t(m.resolution)}">
      <div id="resolution-favorites" class="resolution-favorites"></div>
      <details id="resolution-menu" class="chart-control-menu"><summary>1D</summary></details>
    </div>
    <details id="chart-type-menu" class="chart-control-menu"><summary aria-label="${t(m.chartType)}">${CHART_TYPE_ICONS.candles}</summary></details>
    <div id="adjustment-switcher" class="adjustment-switcher" role="group" aria-label="${t(m.adjustment)}" hidden>
      <button type="button" data-adjustment="none">${t(m.adjustmentNone)}</button>
      <button type="button" data-adjustment="qfq">${t(m.adjustmentQfq)}</button>
    </div>
    <button id="open-indicator-picker" type="button" class="toolbar-button">${ICONS.indicator}<span>${t(m.indicators)}</span></button>
    <div class="toolbar-spacer"></div>
    <button id="status" type="button" class="connection-status loading" aria-label="${t(m.statusConnecting)}"
      title="${t(m.statusBenchmarkTitle)}"><i aria-hidden="true"></i><span>${t(m.statusConnecting)}</span></button>
    <button id="refresh" type="button" class="toolbar-button" title="${t(m.refresh)}" aria-label="${t(m.refresh)}">${ICONS.refresh}</button>
    <button id="theme-toggle" type="button" class="toolbar-button" title="${t(m.themeToggle)}" aria-label="${t(m.themeToggle)}">${themeIcons}</button>
    <button id="toggle-fullscreen" type="button" class="toolbar-button" title="${t(m.fullscreen)}" aria-label="${t(m.fullscreen)}">${ICONS.fullscreen}</button>
    <button id="open-chart-settings" type="button" class="toolbar-button" title="${t(m.settings)}" aria-label="${t(m.settings)}">${ICONS.settings}</button>
    <details id="chart-capture-menu" class="chart-control-menu">
      <summary title="${t(m.capture)}" aria-label="${t(m.capture)}">${ICONS.camera}</summary>
      <div class="menu-items">
        <button id="save-chart" type="button">${ICONS.download}<span>${t(m.saveChart)}</span></button>
        <button id="copy-chart" type="button">${ICONS.copy}<span>${t(m.copyChart)}</span></button>
      </div>
    </details>
  </header>`;
}

function dialogs(): string {
  const tabs = SETTINGS_TABS.map(
    ([tab, label], i) =>
      `<button type="button" role="tab" data-settings-tab="${tab}" aria-selected="${i === 0}">${t(label)}</button>`,
  ).join('');
  const pages = SETTINGS_TABS.map(
    ([tab], i) => `<div class="chart-settings-page" data-settings-page="${tab}" role="tabpanel"${i === 0 ? '' : ' hidden'}></div>`,
  ).join('');
  return `
  <div id="indicator-picker-layer" class="dialog-layer" hidden><section class="dialog" role="dialog" aria-modal="true"></section></div>
  <div id="user-indicator-import-layer" class="dialog-layer" hidden><section class="dialog" role="dialog" aria-modal="true"></section></div>
  <div id="indicator-config-layer" class="dialog-layer" hidden><section class="dialog" role="dialog" aria-modal="true"></section></div>
  <div id="chart-settings-layer" class="dialog-layer" hidden>
    <section id="chart-settings-dialog" class="dialog chart-settings-dialog" role="dialog" aria-modal="true" aria-labelledby="chart-settings-title">
      <header class="dialog-header"><h2 id="chart-settings-title">${t(m.settingsTitle)}</h2>
        <button id="chart-settings-close" type="button" class="dialog-close" aria-label="${t(m.close)}">${ICONS.close}</button></header>
      <div class="chart-settings-body">
        <nav class="chart-settings-tabs" role="tablist">${tabs}</nav>
        <div class="chart-settings-pages">${pages}</div>
      </div>
      <footer class="dialog-footer">
        <button id="cancel-chart-settings" type="button">${t(m.cancel)}</button>
        <button id="confirm-chart-settings" type="button" class="primary">${t(m.confirm)}</button>
      </footer>
    </section>
  </div>
  <div id="go-to-dialog-layer" class="dialog-layer" hidden><section class="dialog" role="dialog" aria-modal="true"></section></div>
  <div id="symbol-dialog-layer" class="dialog-layer" hidden>
    <section id="symbol-search-dialog" class="dialog symbol-search-dialog" role="dialog" aria-modal="true" aria-labelledby="symbol-dialog-title"></section>
  </div>`;
}

function stage(): string {
  const ranges = TIME_RANGES.map((range) => `<button type="button" data-time-range="${range}">${range.toUpperCase()}</button>`).join('');
  return `
    <main class="chart-stage">
      <div id="market-empty-state" class="market-empty-state" hidden>
        <h2 class="market-empty-title">${t(m.noProviderTitle)}</h2>
        <p class="market-empty-hint">${t(m.noProviderHint)}</p>
        <button id="open-market-provider-settings" type="button" class="primary">${t(m.openProviderSettings)}</button>
      </div>
      <div class="chart-meta">
        <div class="ohlc-legend"><span id="instrument-logo" class="instrument-logo"></span><span id="legend-symbol" data-localized></span><span id="legend-values"></span></div>
      </div>
      <div id="chart" class="chart"></div>
      <div id="indicator-marker-tooltip" hidden></div>
      <div id="indicator-legend-layer"></div>
      <div id="price-line-editor" hidden></div>
      <div id="marker-editor" hidden></div>
      <div id="drawing-properties" hidden></div>
      <details id="price-scale-controls" class="price-scale-controls"><summary>%</summary></details>
      <div id="price-range-editor" hidden></div>
      <nav id="time-navigation" class="time-navigation">${ranges}<button id="go-to-date-button" type="button">${t(m.goToDate)}</button></nav>
      <details id="trading-time-menu" class="trading-time-menu"><summary>${t(m.tradingTime)}</summary></details>
      <div id="volume-legend"></div>
      <div id="loading-layer" class="loading-layer" hidden>${t(m.loading)}</div>
      <div id="chart-error" class="chart-error" role="alert" hidden></div>
      <div id="chart-toast" class="chart-toast" role="status" hidden></div>
    </main>`;
}

function widgetBar(): string {
  const tabs = WIDGET_TABS.map(
    (tab) =>
      `<button id="${tab}-toggle" type="button" class="widget-bar-tab" role="tab" aria-controls="${TAB_PANELS[tab]}" aria-selected="false" title="${t(TAB_LABELS[tab])}"><span>${t(TAB_LABELS[tab])}</span></button>`,
  ).join('');
  return `
    <aside id="widget-bar" class="widget-bar" aria-label="${t(m.widgetBar)}">
      <div id="widget-bar-resizer" class="widget-bar-resizer" role="separator" aria-orientation="vertical" tabindex="0"
        aria-label="${t(m.resizer)}" aria-valuemin="280" aria-valuemax="520" aria-valuenow="320"></div>
      <div class="widget-bar-pages" hidden>
        <section id="watchlist-panel" class="widget-panel" role="tabpanel" hidden>
          <header class="widget-panel-header"><h2>${t(m.watchlist)}</h2>
            <button id="watchlist-refresh" type="button" title="${t(m.watchlistRefresh)}" aria-label="${t(m.watchlistRefresh)}">${ICONS.refresh}</button>
            <button id="watchlist-panel-add" type="button" title="${t(m.watchlistPanelAdd)}" aria-label="${t(m.watchlistPanelAdd)}" aria-haspopup="dialog" aria-expanded="false">${ICONS.plus}</button></header>
          <div id="watchlist-items" role="table" aria-label="${t(m.watchlistTable)}"></div>
          <p id="watchlist-empty" class="widget-empty">${t(m.watchlistEmpty)}</p>
        </section>
        <section id="market-data-panel" class="widget-panel" role="tabpanel" hidden>
          <header class="widget-panel-header"><h2>${t(m.marketData)}</h2>
            <button id="close-market-data" type="button" aria-label="${t(m.close)}">${ICONS.close}</button></header>
        </section>
        <section id="drawing-manager" class="widget-panel" role="tabpanel" hidden>
          <header class="widget-panel-header"><h2>${t(m.drawingManager)}</h2>
            <button id="close-drawing-manager" type="button" aria-label="${t(m.close)}">${ICONS.close}</button></header>
        </section>
        <section id="data-window-panel" class="widget-panel" role="tabpanel" hidden>
          <header class="widget-panel-header"><h2>${t(m.dataWindow)}</h2></header>
        </section>
      </div>
      <nav class="widget-bar-tabs" role="tablist">${tabs}</nav>
    </aside>`;
}

/** The AI panel, appended to the widget bar's pages at start-up. */
export function aiPanelMarkup(doc: Document): HTMLElement {
  const panel = doc.createElement('section');
  panel.id = 'ai-panel';
  panel.className = 'widget-panel';
  panel.setAttribute('role', 'tabpanel');
  panel.hidden = true;
  const header = doc.createElement('header');
  header.className = 'widget-panel-header';
  const title = doc.createElement('h2');
  title.textContent = m.ai;
  const close = doc.createElement('button');
  close.id = 'ai-close';
  close.type = 'button';
  close.setAttribute('aria-label', m.close);
  close.innerHTML = ICONS.close;
  header.append(title, close);
  panel.append(header);
  return panel;
}

export function writeShell(root: HTMLElement): void {
  root.innerHTML = `
  <div class="app-shell">
    ${toolbar()}
    <div class="workspace">
      <aside class="drawing-toolbar" aria-label="${t(m.drawingToolbar)}"></aside>
      ${stage()}
      ${widgetBar()}
    </div>
  </div>
  ${dialogs()}`;
}

export function byId<T extends HTMLElement = HTMLElement>(doc: Document, id: string): T {
  const element = doc.getElementById(id);
  if (element === null) throw new Error(`shell element #${id} is missing`);
  return element as T;
}
