// One page of a result as DOM: a report as preformatted text, a series as a
// small SVG line above its rows, rows as a table. Every outside text goes in
// through textContent.

import type { ArtifactPage } from '../runner/results';
import { element } from './markup';

const SVG = 'http://www.w3.org/2000/svg';
const FULL_TEXT_CHARS = 1200;
const SUMMARY_CHARS = 160;

/** A source a result symbol can be opened with on the chart. */
export interface SymbolRoute {
  readonly identity: { providerId: string; symbol: string; kind: string; name: string };
  readonly name: string;
}

export interface RenderOptions {
  /** The chart routes of a symbol cell; none when the page offers no chart. */
  routes?(identity: { providerId: string; symbol: string; kind: string; name: string }): readonly SymbolRoute[];
  chartLabel: string;
  watchlistLabel?: string;
}

export interface PageTexts {
  readonly noRows: string;
  readonly seriesLabel: string;
  readonly seriesNotice: string;
  readonly timeHeader: string;
  readonly valueHeader: string;
  readonly symbolHeader: string;
  readonly yes: string;
  readonly no: string;
  readonly showFull: string;
}

function isIdentity(value: unknown): value is { providerId: string; symbol: string; name: string } {
  return typeof value === 'object' && value !== null && 'symbol' in value && 'providerId' in value;
}

/**
 * Route buttons carry their identity as JSON in data-identity, read back by
 * the page. The source's name shows only when several sources can take the
 * symbol; the full label is always the button's title.
 */
function routeButton(doc: Document, action: string, label: string, route: SymbolRoute, named: boolean): HTMLButtonElement {
  const full = `${label} · ${route.name}`;
  const button = element(doc, 'button', { type: 'button', 'data-action': action, title: full }, named ? full : label);
  button.dataset.identity = JSON.stringify(route.identity);
  return button;
}

const NUMBER = new Intl.NumberFormat('en-US', { maximumFractionDigits: 4, useGrouping: false });
const SMALL_NUMBER = new Intl.NumberFormat('en-US', { maximumSignificantDigits: 4, useGrouping: false });

/**
 * A number as the table shows it: integers whole, others to four decimals
 * (four significant digits below 1), no grouping; the exact value stays in
 * the cell's title and in every export.
 */
export function displayNumber(value: number): string {
  if (Number.isInteger(value)) return String(value);
  return (Math.abs(value) < 1 ? SMALL_NUMBER : NUMBER).format(value);
}

function symbolCell(doc: Document, td: HTMLElement, identity: SymbolRoute['identity'], options?: RenderOptions): void {
  td.className = 'user-task-symbol';
  const label = element(doc, 'div', { class: 'user-task-symbol-name' });
  label.append(element(doc, 'span', {}, identity.name === identity.symbol ? identity.symbol : identity.name));
  if (identity.name !== identity.symbol) label.append(element(doc, 'span', { class: 'user-task-symbol-code' }, identity.symbol));
  td.append(label);
  const routes = options?.routes?.(identity) ?? [];
  if (routes.length === 0) return;
  const named = routes.length > 1;
  const actions = element(doc, 'div', { class: 'user-task-routes' });
  for (const route of routes) {
    actions.append(routeButton(doc, 'open-symbol', options!.chartLabel, route, named));
    if (options!.watchlistLabel !== undefined) actions.append(routeButton(doc, 'add-symbol', options!.watchlistLabel, route, named));
  }
  td.append(actions);
}

function cell(doc: Document, value: unknown, texts: PageTexts, options?: RenderOptions): HTMLElement {
  const td = element(doc, 'td');
  if (isIdentity(value)) symbolCell(doc, td, value as unknown as SymbolRoute['identity'], options);
  else if (value === null || value === undefined) td.textContent = '—';
  else if (typeof value === 'boolean') td.textContent = value ? texts.yes : texts.no;
  else if (typeof value === 'number') {
    td.className = 'user-task-number';
    td.textContent = displayNumber(value);
    td.title = String(value);
  } else {
    const text = String(value);
    if (text.length <= FULL_TEXT_CHARS) td.textContent = text;
    else {
      const details = element(doc, 'details');
      details.append(element(doc, 'summary', {}, `${text.slice(0, SUMMARY_CHARS)}… ${texts.showFull}`));
      details.addEventListener('toggle', () => {
        if (details.open && details.childElementCount === 1) details.append(element(doc, 'div', {}, text));
      }, { once: false });
      td.append(details);
    }
  }
  return td;
}

function seriesChart(doc: Document, rows: ReadonlyArray<{ time: number; value: number }>, label: string): SVGSVGElement {
  const svg = doc.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 600 180');
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', label);
  svg.setAttribute('class', 'user-task-series');
  const scale = Math.max(1, ...rows.map((row) => Math.abs(row.value)));
  const values = rows.map((row) => row.value / scale);
  const low = Math.min(...values);
  const high = Math.max(...values);
  const first = rows[0]!.time;
  const last = rows[rows.length - 1]!.time;
  const points = rows.map((row, i) => {
    const x = last === first ? 300 : 20 + ((row.time - first) / (last - first)) * 560;
    const y = high === low ? 85 : 150 - ((values[i]! - low) / (high - low)) * 130;
    return `${x},${y}`;
  });
  const line = doc.createElementNS(SVG, 'polyline');
  line.setAttribute('points', points.join(' '));
  line.setAttribute('fill', 'none');
  line.setAttribute('stroke', 'currentColor');
  line.setAttribute('stroke-width', '2');
  svg.append(line);
  if (rows.length === 1) {
    const dot = doc.createElementNS(SVG, 'circle');
    dot.setAttribute('cx', '300');
    dot.setAttribute('cy', '85');
    dot.setAttribute('r', '3');
    svg.append(dot);
  }
  return svg;
}

export function renderPage(doc: Document, page: ArtifactPage, texts: PageTexts, options?: RenderOptions): HTMLElement {
  const body = element(doc, 'div');
  if (page.type === 'report') {
    body.append(element(doc, 'pre', { class: 'user-task-report' }, page.text ?? ''));
    return body;
  }
  if (page.rows.length === 0) {
    body.append(element(doc, 'p', {}, texts.noRows));
    return body;
  }
  let headers: string[];
  let cellsOf: (row: unknown) => unknown[];
  if (page.type === 'table') {
    headers = (page.columns ?? []).map((column) => column.title);
    cellsOf = (row) => row as unknown[];
  } else if (page.type === 'series') {
    const rows = page.rows as ReadonlyArray<{ time: number; value: number }>;
    body.append(seriesChart(doc, rows, texts.seriesLabel));
    body.append(element(doc, 'p', {}, `${rows[0]!.time} → ${rows[rows.length - 1]!.time} · ${texts.seriesNotice}`));
    headers = [texts.timeHeader, texts.valueHeader];
    cellsOf = (row) => [(row as { time: number }).time, (row as { value: number }).value];
  } else {
    headers = [texts.symbolHeader];
    cellsOf = (row) => [row];
  }
  // A table wider than the panel scrolls sideways instead of squeezing its cells.
  const frame = element(doc, 'div', { class: 'user-task-table-frame' });
  const table = element(doc, 'table', { class: 'user-task-table' });
  const head = element(doc, 'tr');
  for (const header of headers) head.append(element(doc, 'th', {}, header));
  table.append(head);
  for (const row of page.rows) {
    const tr = element(doc, 'tr');
    for (const value of cellsOf(row)) tr.append(cell(doc, value, texts, options));
    table.append(tr);
  }
  frame.append(table);
  body.append(frame);
  return body;
}
