// The task page's markup, built with DOM calls (texts via textContent).

import { taskMessages as m } from '../messages';

type Attributes = Record<string, string>;

export function element<K extends keyof HTMLElementTagNameMap>(
  doc: Document,
  tag: K,
  attributes: Attributes = {},
  text?: string,
): HTMLElementTagNameMap[K] {
  const node = doc.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(doc: Document, id: string, text: string, primary = false): HTMLButtonElement {
  const node = element(doc, 'button', { id, type: 'button' }, text);
  if (primary) node.className = 'primary';
  return node;
}

function field(doc: Document, label: string, control: HTMLElement, id?: string): HTMLElement {
  const wrapper = element(doc, 'label', id === undefined ? { class: 'user-task-field' } : { id, class: 'user-task-field' });
  wrapper.append(element(doc, 'span', {}, label), control);
  return wrapper;
}

function hidden<T extends HTMLElement>(node: T): T {
  node.hidden = true;
  return node;
}

/** The page section, hidden at first. */
export function taskPageMarkup(doc: Document): HTMLElement {
  const page = hidden(element(doc, 'section', { id: 'user-task-page', class: 'user-task-page' }));
  const header = element(doc, 'header', { class: 'user-task-header' });
  header.append(element(doc, 'h3', {}, m.title), button(doc, 'user-task-back', m.back));
  const actions = element(doc, 'div', { class: 'user-task-actions' });
  actions.append(
    button(doc, 'user-task-import', m.import, true),
    button(doc, 'user-task-ai', m.askAi),
    button(doc, 'user-task-example', m.example),
  );
  const file = hidden(element(doc, 'input', { id: 'user-task-file', type: 'file', accept: '.cvt' }));
  const status = element(doc, 'p', { id: 'user-task-status', class: 'user-task-notice', role: 'status', 'aria-live': 'polite' });
  const abort = hidden(button(doc, 'user-task-abort', m.abort));

  const setup = hidden(element(doc, 'div', { id: 'user-task-setup', class: 'user-task-card' }));
  const sourceSelect = element(doc, 'select', { id: 'user-task-source' });
  const venueSelect = element(doc, 'select', { id: 'user-task-venue' });
  const universe = element(doc, 'select', { id: 'user-task-universe' });
  for (const [value, text] of [
    ['catalog', m.universeCatalog],
    ['watchlist', m.universeWatchlist],
    ['result', m.universeResult],
  ] as const) {
    universe.append(element(doc, 'option', { value }, text));
  }
  const candidates = element(doc, 'select', { id: 'user-task-candidates' });
  const sourceCode = element(doc, 'textarea', { id: 'user-task-source-code', rows: '8', readonly: '' });
  const details = element(doc, 'details');
  details.append(element(doc, 'summary', {}, m.viewSource), sourceCode);
  const setupButtons = element(doc, 'div', { class: 'user-task-actions' });
  setupButtons.append(button(doc, 'user-task-start', m.start, true), button(doc, 'user-task-dismiss', m.dismiss));
  const sourceButtons = element(doc, 'div', { class: 'user-task-actions' });
  sourceButtons.append(button(doc, 'user-task-refresh-sources', m.refreshSources), button(doc, 'user-task-data', m.connectData));
  setup.append(
    element(doc, 'h4', { id: 'user-task-name', class: 'ai-external-text' }, m.setupTitle),
    element(doc, 'p', { id: 'user-task-description', class: 'ai-external-text' }),
    element(doc, 'p', { id: 'user-task-windows' }),
    field(doc, m.dataField, sourceSelect),
    sourceButtons,
    field(doc, m.venueField, venueSelect),
    field(doc, m.universeField, universe),
    hidden(field(doc, m.candidatesField, candidates, 'user-task-candidates-field')),
    element(doc, 'h5', {}, m.parameters),
    element(doc, 'div', { id: 'user-task-parameters' }),
    details,
    setupButtons,
  );

  const runs = element(doc, 'section', { class: 'user-task-runs' });
  runs.append(element(doc, 'h4', {}, m.runs), element(doc, 'p', { id: 'user-task-empty' }, m.empty), element(doc, 'div', { id: 'user-task-runs' }));

  const result = hidden(element(doc, 'div', { id: 'user-task-result', class: 'user-task-card' }));
  const controls = element(doc, 'div', { id: 'user-task-table-controls' });
  const descending = element(doc, 'label', { class: 'user-task-check' });
  descending.append(element(doc, 'input', { id: 'user-task-descending', type: 'checkbox' }), element(doc, 'span', {}, m.descending));
  const sort = element(doc, 'select', { id: 'user-task-sort' });
  sort.append(element(doc, 'option', { value: '' }, m.originalOrder));
  controls.append(
    field(doc, m.filterField, element(doc, 'input', { id: 'user-task-filter', type: 'text', maxlength: '512', placeholder: m.filterPlaceholder })),
    field(doc, m.sortField, sort),
    descending,
    button(doc, 'user-task-apply-filter', m.applyFilter),
  );
  const resultButtons = element(doc, 'div', { class: 'user-task-actions' });
  resultButtons.append(
    button(doc, 'user-task-refresh-result', m.refreshResult),
    button(doc, 'user-task-csv', m.exportCsv),
    button(doc, 'user-task-json', m.exportJson),
    button(doc, 'user-task-share', m.share),
  );
  const pager = element(doc, 'div', { class: 'user-task-pager' });
  pager.append(button(doc, 'user-task-prev', m.previous), element(doc, 'span', { id: 'user-task-page-info' }), button(doc, 'user-task-next', m.next));
  result.append(
    element(doc, 'h4', { id: 'user-task-result-title', class: 'ai-external-text' }, m.resultTitle),
    element(doc, 'p', { id: 'user-task-result-state', class: 'user-task-result-state' }),
    field(doc, m.artifactField, element(doc, 'select', { id: 'user-task-artifact' })),
    controls,
    resultButtons,
    element(doc, 'div', { id: 'user-task-result-body', class: 'ai-external-text' }),
    pager,
    hidden(button(doc, 'user-task-watchlist', m.pageToWatchlist)),
    element(doc, 'p', { class: 'ai-notice' }, m.routesNotice),
    element(doc, 'p', { class: 'ai-notice' }, m.memoryNotice),
  );

  const library = element(doc, 'section', { class: 'user-task-library' });
  library.append(
    element(doc, 'h4', {}, m.library),
    element(doc, 'p', { id: 'user-task-library-empty' }, m.libraryEmpty),
    element(doc, 'div', { id: 'user-task-library' }),
  );
  page.append(
    header,
    element(doc, 'p', { class: 'ai-notice' }, m.notice),
    actions,
    file,
    status,
    abort,
    setup,
    runs,
    result,
    library,
    element(doc, 'p', { class: 'ai-notice' }, m.modelNotice),
  );
  return page;
}
