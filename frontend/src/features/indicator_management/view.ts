// The indicator picker, the configuration, import and delete dialogs and the
// indicator legend, over IndicatorManagement. Every text that comes from a
// definition, a manifest, a file or an error is set with textContent.

import { sameChartContext, type ChartContext } from '../../contracts/tools/context';
import { CapabilityError } from '../../contracts/tools/errors';
import { format } from '../../i18n/messages';
import { buildRepairPrompt } from '../../indicators/authoring_texts';
import type { InputDefinition } from '../../indicators/definition';
import { IndicatorInputFormValidationError, localizedText, readIndicatorInputForm, renderIndicatorInputForm } from '../../indicators/input_form';
import { UserIndicatorLibraryError, type ImportPreview } from '../../indicators/library';
import { closeOnBackdrop, trapFocus } from '../../shell/dialogs';
import { ICONS } from '../../shell/icons';
import { builtinShortName, errorText, type IndicatorEntry, type IndicatorManagement, type InstanceView, type PaneFrame } from './management';
import type { HostSession, IndicatorChange, PreparedIndicatorChange } from './hosts';
import { managementMessages as m } from './messages';

type Inputs = Readonly<Record<string, InputDefinition>>;

const CAPABILITY_TEXTS: Readonly<Record<string, string>> = {
  busy: m.capBusy,
  storage_failed: m.capStorageFailed,
  indicator_failed: m.capIndicatorFailed,
  context_stale: m.capContextStale,
  cancelled: m.capCancelled,
  rollback_failed: m.capRollbackFailed,
  data_not_ready: m.capDataNotReady,
  state_conflict: m.capStateConflict,
  field_unavailable: m.capFieldUnavailable,
};

/** The dialogs' text of a failure. */
function failureText(error: unknown): string {
  if (error instanceof CapabilityError) return CAPABILITY_TEXTS[error.code] ?? error.message;
  return errorText(error);
}

/** Where a legend pane goes: below the OHLC legend in the main pane, at the top of the others. */
export function legendPlacement(paneIndex: number, frame: PaneFrame): { top: number; maxHeight: number } {
  return paneIndex === 0
    ? { top: frame.top + 34, maxHeight: Math.max(0, Math.floor(frame.height - 40)) }
    : { top: frame.top + 6, maxHeight: Math.max(0, Math.floor(frame.height - 12)) };
}

/** Search terms that keep the volume entry in the picker. */
const VOLUME_TERMS = [m.volume, 'volume', 'vol'];

/** The library change was committed; only adding the indicator to the chart failed. */
class SavedNotAdded extends Error {}

function element<K extends keyof HTMLElementTagNameMap>(
  doc: Document,
  tag: K,
  props: { className?: string; text?: string; type?: string } = {},
): HTMLElementTagNameMap[K] {
  const node = doc.createElement(tag);
  if (props.className !== undefined) node.className = props.className;
  if (props.text !== undefined) node.textContent = props.text;
  if (props.type !== undefined) node.setAttribute('type', props.type);
  return node;
}

export interface ViewDeps {
  doc: Document;
  toast(text: string): void;
  clipboard?: { writeText(text: string): Promise<void> };
  /** Calls `layout` whenever the chart's time scale changes size. */
  onChartResize?(layout: () => void): void;
  /** The indicator change operation every add goes through ("Import and add" too), and the chart it is about. */
  changes?: {
    context(): ChartContext;
    prepare(change: IndicatorChange, session: HostSession): Promise<PreparedIndicatorChange>;
  };
}

export class IndicatorManagementView {
  readonly #doc: Document;
  readonly #management: IndicatorManagement;
  readonly #deps: ViewDeps;
  readonly #picker: HTMLElement;
  readonly #pickerDialog: HTMLElement;
  readonly #config: HTMLElement;
  readonly #configDialog: HTMLElement;
  readonly #import: HTMLElement;
  readonly #importDialog: HTMLElement;
  readonly #legend: HTMLElement;
  #search!: HTMLInputElement;
  #list!: HTMLElement;
  #fileInput!: HTMLInputElement;
  #running = false;
  #layoutFrame = false;
  /** Re-renders the object manager after an indicator or volume change; set by the page. */
  onObjectsChanged: () => void = () => {};
  #abort: AbortController | null = null;

  constructor(management: IndicatorManagement, deps: ViewDeps) {
    this.#management = management;
    this.#deps = deps;
    const doc = (this.#doc = deps.doc);
    const byId = (id: string) => doc.getElementById(id)!;
    this.#picker = byId('indicator-picker-layer');
    this.#pickerDialog = this.#picker.querySelector('section')!;
    this.#config = byId('indicator-config-layer');
    this.#configDialog = this.#config.querySelector('section')!;
    this.#import = byId('user-indicator-import-layer');
    this.#importDialog = this.#import.querySelector('section')!;
    this.#legend = byId('indicator-legend-layer');
    this.#legend.setAttribute('aria-label', m.legendLabel);
    byId('open-indicator-picker').setAttribute('aria-label', m.openPicker);
    this.#buildPicker();
    for (const dialog of [this.#pickerDialog, this.#configDialog, this.#importDialog]) trapFocus(dialog);
    closeOnBackdrop(this.#picker, () => this.closePicker());
    byId('open-indicator-picker').addEventListener('click', () => this.openPicker());
    management.onChange = () => {
      this.renderLegend();
      if (!this.#picker.hidden) this.renderList();
      this.onObjectsChanged();
    };
    deps.onChartResize?.(() => this.scheduleLegendLayout());
    // The main pane's rows start below the volume legend line: they move whenever it shows, hides or wraps.
    const volumeLegend = doc.getElementById('volume-legend');
    const view = doc.defaultView;
    if (volumeLegend !== null && view !== null && typeof view.ResizeObserver === 'function') {
      new view.ResizeObserver(() => this.scheduleLegendLayout()).observe(volumeLegend);
    }
  }

  #buildPicker(): void {
    const doc = this.#doc;
    const header = element(doc, 'header', { className: 'dialog-header' });
    const title = element(doc, 'h2', { text: m.pickerTitle });
    title.id = 'indicator-picker-title';
    header.append(title);
    const close = element(doc, 'button', { className: 'dialog-close', text: '×', type: 'button' });
    close.id = 'close-indicator-picker';
    close.setAttribute('aria-label', m.closePicker);
    close.addEventListener('click', () => this.closePicker());
    header.append(close);
    this.#search = element(doc, 'input', { type: 'search' });
    this.#search.id = 'indicator-picker-search';
    this.#search.placeholder = m.pickerSearch;
    this.#search.setAttribute('aria-label', m.pickerSearch);
    this.#search.addEventListener('input', () => this.renderList());
    const importButton = element(doc, 'button', { text: m.importButton, type: 'button' });
    importButton.id = 'import-user-indicator';
    this.#fileInput = element(doc, 'input', { type: 'file' });
    this.#fileInput.accept = '.cvi';
    this.#fileInput.hidden = true;
    this.#fileInput.id = 'user-indicator-file';
    importButton.addEventListener('click', () => {
      if (this.#management.library === null) {
        this.#deps.toast(m.libraryUnavailable);
        return;
      }
      this.#fileInput.value = '';
      this.#fileInput.click();
    });
    this.#fileInput.addEventListener('change', () => {
      const file = this.#fileInput.files?.[0];
      if (file !== undefined) void this.#openImport(file);
    });
    this.#list = element(doc, 'div', { className: 'indicator-picker-list' });
    this.#list.id = 'indicator-picker-list';
    this.#pickerDialog.classList.add('indicator-picker');
    const heading = element(doc, 'h3', { className: 'indicator-picker-heading', text: m.allIndicators });
    this.#pickerDialog.id = 'indicator-picker-dialog';
    this.#pickerDialog.setAttribute('aria-labelledby', 'indicator-picker-title');
    this.#pickerDialog.replaceChildren(header, this.#search, importButton, this.#fileInput, heading, this.#list);
  }

  openPicker(): void {
    this.#search.value = '';
    this.renderList();
    this.#picker.hidden = false;
    requestAnimationFrame(() => this.#search.focus());
  }

  closePicker(): void {
    this.#picker.hidden = true;
  }

  renderList(): void {
    const doc = this.#doc;
    const query = this.#search.value.trim().toLocaleLowerCase(this.#management.locale);
    const instances = this.#management.instances();
    const probability = this.#management.probabilityChart();
    const rows: HTMLElement[] = [];
    if (query === '' || VOLUME_TERMS.some((term) => term.includes(query))) {
      const active = this.#management.volumeActive();
      const volume = element(doc, 'button', { className: 'indicator-picker-item', type: 'button' });
      volume.dataset.managedIndicator = 'volume';
      volume.classList.toggle('active', active);
      volume.setAttribute('aria-pressed', String(active));
      volume.disabled = probability;
      volume.append(
        element(doc, 'span', { className: 'indicator-picker-name', text: m.volume }),
        element(doc, 'span', { className: 'indicator-picker-status', text: active ? m.volumeAdded : m.add }),
      );
      volume.addEventListener('click', () => this.#management.toggleVolume());
      rows.push(volume);
    }
    for (const entry of this.#management.indicators()) {
      const haystack = [entry.name, entry.description, entry.author, entry.id].map((text) => text.toLocaleLowerCase(this.#management.locale));
      if (query !== '' && !haystack.some((text) => text.includes(query))) continue;
      const count = instances.filter((instance) => instance.indicatorId === entry.id).length;
      const applicable = this.#management.isApplicable(entry);
      const button = element(doc, 'button', { className: 'indicator-picker-item', type: 'button' });
      button.dataset.indicatorId = entry.id;
      button.dataset.instanceId = this.#management.defaultInstanceId(entry.id);
      const short = builtinShortName({ indicatorId: entry.id, instanceId: entry.id.replace(/^builtin\./, '') });
      if (short !== null) button.dataset.indicator = short;
      button.classList.toggle('active', count > 0);
      button.setAttribute('aria-pressed', String(count > 0));
      button.disabled = probability || !applicable;
      const name = element(doc, 'span', { className: 'indicator-picker-name', text: entry.name });
      const status = applicable
        ? count > 0
          ? format(m.added, { n: count })
          : m.add
        : count > 0
          ? m.savedNotApplicable
          : m.notApplicable;
      button.append(name, element(doc, 'span', { className: 'indicator-picker-status', text: status }));
      button.addEventListener('click', () => this.openConfig(entry, null));
      if (entry.runtimeKind === 'user') {
        const row = element(doc, 'div', { className: 'indicator-picker-user-row' });
        const remove = element(doc, 'button', { className: 'indicator-picker-user-delete danger', text: '✕', type: 'button' });
        remove.dataset.deleteUserIndicator = entry.id;
        remove.title = m.deleteImported;
        remove.setAttribute('aria-label', format(m.deleteNamed, { name: entry.name }));
        remove.addEventListener('click', () => this.#openDelete(entry));
        row.append(button, remove);
        rows.push(row);
      } else {
        rows.push(button);
      }
    }
    for (const id of this.#management.corruptIds) {
      if (query !== '' && !id.toLocaleLowerCase(this.#management.locale).includes(query)) continue;
      const row = element(doc, 'div', { className: 'indicator-picker-user-row is-corrupt' });
      const item = element(doc, 'button', { className: 'indicator-picker-item', type: 'button' });
      item.disabled = true;
      item.append(
        element(doc, 'span', { className: 'indicator-picker-name', text: id }),
        element(doc, 'span', { className: 'indicator-picker-status', text: m.corruptStatus }),
      );
      const remove = element(doc, 'button', { className: 'indicator-picker-user-delete danger', text: '✕', type: 'button' });
      remove.dataset.deleteCorruptIndicator = id;
      remove.title = m.corruptTitle;
      remove.setAttribute('aria-label', format(m.deleteNamed, { name: id }));
      remove.addEventListener('click', () => this.#openDeleteCorrupt(id));
      row.append(item, remove);
      rows.push(row);
    }
    if (rows.length === 0) rows.push(element(doc, 'p', { className: 'indicator-picker-empty', text: m.pickerEmpty }));
    this.#list.replaceChildren(...rows);
  }

  openConfig(entry: IndicatorEntry, instance: InstanceView | null): void {
    const doc = this.#doc;
    const pickerWasOpen = !this.#picker.hidden;
    const title = element(doc, 'h2', { text: format(instance === null ? m.configAdd : m.configEdit, { name: entry.name }) });
    title.id = 'indicator-config-title';
    const titles = element(doc, 'div', { className: 'dialog-titles' });
    titles.append(element(doc, 'small', { className: 'dialog-kicker', text: m.configHeading }), title);
    const closeButton = element(doc, 'button', { className: 'dialog-close', type: 'button' });
    closeButton.id = 'close-indicator-config';
    closeButton.setAttribute('aria-label', m.closeConfig);
    closeButton.innerHTML = ICONS.close;
    const header = element(doc, 'header', { className: 'dialog-header' });
    header.append(titles, closeButton);
    const fields = element(doc, 'div', { className: 'indicator-config-fields' });
    fields.id = 'indicator-config-fields';
    const error = element(doc, 'p', { className: 'indicator-config-error' });
    error.id = 'indicator-config-error';
    error.setAttribute('role', 'alert');
    const inputs = entry.inputs as Inputs;
    renderIndicatorInputForm(fields, inputs, instance?.inputs ?? {}, this.#management.locale, doc);
    if (Object.keys(inputs).length === 0) fields.append(element(doc, 'p', { className: 'indicator-config-empty', text: m.configEmpty }));
    const cancel = element(doc, 'button', { text: m.cancel, type: 'button' });
    cancel.id = 'cancel-indicator-config';
    const confirm = element(doc, 'button', { className: 'primary', text: m.confirm, type: 'button' });
    confirm.id = 'confirm-indicator-config';
    const footer = element(doc, 'footer', { className: 'dialog-footer' });
    footer.append(cancel, confirm);
    const body = element(doc, 'div', { className: 'indicator-config-body' });
    body.append(fields, error);
    this.#configDialog.id = 'indicator-config-form';
    this.#configDialog.classList.add('indicator-config-dialog');
    this.#configDialog.setAttribute('aria-labelledby', 'indicator-config-title');
    this.#configDialog.replaceChildren(header, body, footer);
    const close = (reopen: boolean) => {
      this.#config.hidden = true;
      if (reopen && pickerWasOpen) this.openPicker();
    };
    cancel.addEventListener('click', () => close(true));
    closeButton.addEventListener('click', () => close(true));
    this.#config.onpointerdown = (event) => {
      if (event.target === this.#config) close(true);
    };
    const submit = () => {
      if (this.#management.busy) {
        error.textContent = m.busy;
        return;
      }
      try {
        const values = readIndicatorInputForm(fields, inputs);
        if (instance === null) this.#management.addInstance(entry.id, values);
        else this.#management.updateInputs(instance, values);
        close(false);
        this.closePicker();
      } catch (failure) {
        error.textContent =
          failure instanceof IndicatorInputFormValidationError ? failure.message : format(m.configSaveFailed, { message: errorText(failure) });
      }
    };
    confirm.addEventListener('click', submit);
    fields.addEventListener('keydown', (event) => {
      const target = event.target as HTMLInputElement;
      if (event.key === 'Enter' && target.type !== 'checkbox') {
        event.preventDefault();
        submit();
      }
    });
    this.#picker.hidden = true;
    this.#config.hidden = false;
    (fields.querySelector<HTMLElement>('input, select') ?? confirm).focus();
  }

  #rows(pairs: Array<[string, string]>): HTMLElement {
    const doc = this.#doc;
    const list = element(doc, 'dl', { className: 'user-indicator-rows' });
    for (const [label, value] of pairs) list.append(element(doc, 'dt', { text: label }), element(doc, 'dd', { text: value }));
    return list;
  }

  #importShell(titleText: string) {
    const doc = this.#doc;
    const title = element(doc, 'h2', { text: titleText });
    const body = element(doc, 'div', { className: 'user-indicator-import-body' });
    const error = element(doc, 'p', { className: 'user-indicator-import-error' });
    error.setAttribute('role', 'alert');
    body.id = 'user-indicator-import-preview';
    error.id = 'user-indicator-import-error';
    const cancel = element(doc, 'button', { text: m.cancel, type: 'button' });
    cancel.id = 'cancel-user-indicator-import';
    const ai = element(doc, 'button', { text: m.copyAiShort, type: 'button' });
    ai.id = 'copy-user-indicator-ai-diagnostic';
    ai.hidden = true;
    const add = element(doc, 'button', { className: 'primary', type: 'button' });
    add.id = 'confirm-and-add-user-indicator';
    add.hidden = true;
    const confirm = element(doc, 'button', { type: 'button' });
    confirm.id = 'confirm-user-indicator-import';
    const footer = element(doc, 'footer', { className: 'dialog-footer' });
    footer.append(cancel, ai, add, confirm);
    this.#importDialog.replaceChildren(title, body, error, footer);
    const close = () => {
      this.#abort?.abort();
      this.#import.hidden = true;
      this.openPicker();
    };
    cancel.addEventListener('click', close);
    this.#import.onpointerdown = (event) => {
      if (event.target === this.#import) close();
    };
    this.#picker.hidden = true;
    this.#import.hidden = false;
    return { body, error, ai, add, confirm, close };
  }

  async #openImport(file: File): Promise<void> {
    let preview: ImportPreview;
    try {
      if (this.#management.busy) throw new CapabilityError('busy');
      preview = await this.#management.preview(file);
    } catch (failure) {
      const shell = this.#importShell(m.importTitle);
      const code = failure instanceof UserIndicatorLibraryError ? failure.code : 'runtime_exception';
      shell.error.textContent = format(m.importFailed, { message: failureText(failure) });
      shell.error.classList.add('warning');
      shell.confirm.hidden = true;
      shell.ai.hidden = false;
      const located = failure instanceof UserIndicatorLibraryError ? failure : null;
      shell.ai.onclick = () =>
        void this.copy(
          buildRepairPrompt({
            phase: 'validation',
            code,
            failureDetail: errorText(failure),
            ...(located?.line === undefined ? {} : { line: located.line }),
            ...(located?.column === undefined ? {} : { column: located.column }),
          }),
          m.aiCopied,
        );
      shell.ai.focus();
      return;
    }
    const shell = this.#importShell(m.importTitle);
    const name = typeof preview.manifest.name === 'string' ? preview.manifest.name : preview.manifest.name[this.#management.locale];
    shell.body.append(
      this.#rows([
        [m.rowName, name],
        [m.rowId, preview.manifest.id],
        [m.rowVersion, String(preview.manifest.indicatorVersion)],
        [m.rowFile, preview.fileName],
      ]),
    );
    const replace = preview.disposition === 'replace';
    const note = element(this.#doc, 'p', {
      className: replace ? 'user-indicator-note warning' : 'user-indicator-note',
      text: replace ? (preview.downgrade ? m.replaceNoteDowngrade : m.replaceNote) : m.addNote,
    });
    shell.body.append(note);
    shell.confirm.textContent = replace ? m.confirmReplace : m.saveOnly;
    shell.confirm.classList.toggle('primary', replace);
    if (!replace) {
      shell.add.hidden = false;
      shell.add.textContent = preview.disposition === 'unchanged' ? m.addToChart : m.importAndAdd;
      shell.add.disabled = !this.#management.chartReady();
    }
    const run = async (add: boolean) => {
      if (this.#running) {
        shell.error.textContent = m.busy;
        return;
      }
      this.#running = true;
      const controller = new AbortController();
      this.#abort = controller;
      const context = this.#deps.changes?.context() ?? null;
      shell.confirm.disabled = shell.add.disabled = true;
      try {
        await this.#applyChange(preview, preview.manifest.id, controller.signal);
        if (add) {
          // The library change is already disposed; a failed add undoes only itself.
          try {
            await this.#add(preview.manifest.id, controller.signal, context);
          } catch (failure) {
            throw new SavedNotAdded(failureText(failure));
          }
        }
        this.#import.hidden = true;
        this.#deps.toast(add ? m.importedAndAdded : preview.disposition === 'replace' ? m.replaced : m.imported);
        if (!add) this.openPicker();
      } catch (failure) {
        shell.error.textContent = failure instanceof SavedNotAdded ? m.savedNotAdded + failure.message : failureText(failure);
      } finally {
        this.#running = false;
        this.#abort = null;
        shell.confirm.disabled = false;
        shell.add.disabled = !this.#management.chartReady();
      }
    };
    shell.confirm.addEventListener('click', () => void run(false));
    shell.add.addEventListener('click', () => void run(true));
    shell.confirm.focus();
  }

  #openDelete(entry: IndicatorEntry): void {
    const shell = this.#importShell(m.deleteTitle);
    shell.body.append(
      this.#rows([
        [m.rowName, entry.name],
        [m.rowId, entry.id],
        [m.rowVersion, String(entry.indicatorVersion)],
      ]),
      element(this.#doc, 'p', { className: 'user-indicator-note warning', text: m.deleteWarning }),
    );
    this.#confirmDelete(shell, () => this.#applyChange(null, entry.id, new AbortController().signal), m.deleted);
  }

  #openDeleteCorrupt(id: string): void {
    const shell = this.#importShell(m.corruptTitle);
    shell.body.append(this.#rows([[m.rowId, id]]), element(this.#doc, 'p', { className: 'user-indicator-note warning', text: m.corruptWarning }));
    this.#confirmDelete(shell, () => this.#management.removeCorrupt(id), m.corruptDeleted);
  }

  /** The delete button of a confirmation: one library change at a time; a failure stays in the dialog. */
  #confirmDelete(shell: { confirm: HTMLButtonElement; error: HTMLElement; close: () => void }, remove: () => Promise<unknown>, doneText: string): void {
    shell.confirm.textContent = m.confirmDelete;
    shell.confirm.classList.add('primary');
    shell.confirm.addEventListener('click', async () => {
      if (this.#running) {
        shell.error.textContent = m.busy;
        return;
      }
      this.#running = true;
      shell.confirm.disabled = true;
      try {
        await remove();
        this.#deps.toast(doneText);
        shell.close();
      } catch (failure) {
        shell.error.textContent = failureText(failure);
      } finally {
        this.#running = false;
        shell.confirm.disabled = false;
      }
    });
    shell.confirm.focus();
  }

  /**
   * Adds an instance through the prepared add operation, which checks,
   * commits and on failure rolls back like every other add; it fails with
   * "context_stale" once the chart is no longer the one the import began on.
   */
  async #add(indicatorId: string, signal: AbortSignal, context: ChartContext | null): Promise<void> {
    const changes = this.#deps.changes;
    if (changes === undefined || context === null) {
      this.#management.addInstance(indicatorId, {});
      return;
    }
    const checkpoint = () => {
      if (signal.aborted) throw new CapabilityError('cancelled');
      if (!sameChartContext(context, changes.context())) throw new CapabilityError('context_stale');
    };
    const prepared = await changes.prepare({ op: 'add', indicatorId }, { checkpoint, signal });
    try {
      await prepared.commit();
    } catch (failure) {
      await prepared.rollback().catch(() => console.warn('indicator.add_rollback_failed', { indicatorId }));
      throw failure;
    }
  }

  /** Prepares, commits (rolling back on failure) and disposes one library change. */
  async #applyChange(preview: ImportPreview | null, indicatorId: string, signal: AbortSignal): Promise<void> {
    const checkpoint = () => {
      if (signal.aborted) throw new CapabilityError('cancelled');
    };
    const change = await this.#management.prepareChange(preview, indicatorId, true, checkpoint);
    try {
      await change.commit();
    } catch (failure) {
      try {
        await change.rollback();
      } catch {
        throw new CapabilityError('rollback_failed');
      }
      throw failure;
    } finally {
      change.dispose();
    }
  }

  async copy(text: string, confirmation: string): Promise<void> {
    try {
      await (this.#deps.clipboard ?? navigator.clipboard).writeText(text);
      this.#deps.toast(confirmation);
    } catch {
      console.warn('clipboard.write_failed');
      this.#deps.toast(m.copyFailed);
    }
  }

  renderLegend(): void {
    const doc = this.#doc;
    const indicators = new Map(this.#management.indicators().map((entry) => [entry.id, entry]));
    const shown = this.#management.instances().filter((instance) => instance.running || instance.failed);
    const counts = new Map<string, number>();
    for (const instance of shown) counts.set(instance.indicatorId, (counts.get(instance.indicatorId) ?? 0) + 1);
    const ranks = new Map<string, number>();
    const panes = new Map<number, HTMLElement>();
    for (const instance of shown) {
      const entry = indicators.get(instance.indicatorId);
      const rank = (ranks.get(instance.indicatorId) ?? 0) + 1;
      ranks.set(instance.indicatorId, rank);
      let label = entry?.name ?? instance.indicatorId;
      if ((counts.get(instance.indicatorId) ?? 0) > 1) label += ` #${rank}`;
      const summary = this.#summary(entry, instance);
      if (summary !== '') label += ` ${summary}`;
      if (instance.failed) label += m.legendFailed;
      for (const paneIndex of this.#management.legendPanes(instance.instanceId)) {
        let pane = panes.get(paneIndex);
        if (pane === undefined) {
          pane = element(doc, 'div', { className: 'indicator-legend-pane' });
          pane.dataset.indicatorLegendPane = String(paneIndex);
          panes.set(paneIndex, pane);
        }
        pane.append(this.#legendRow(instance, entry, label, paneIndex));
      }
    }
    this.#legend.replaceChildren(...[...panes.entries()].sort(([a], [b]) => a - b).map(([, pane]) => pane));
    this.scheduleLegendLayout();
  }

  #legendRow(instance: InstanceView, entry: IndicatorEntry | undefined, label: string, paneIndex: number): HTMLElement {
    const doc = this.#doc;
    const row = element(doc, 'div', { className: 'indicator-legend-row' });
    row.classList.toggle('is-hidden', !instance.visible);
    row.classList.toggle('is-failed', instance.failed);
    row.dataset.indicatorLegendInstance = instance.instanceId;
    row.dataset.indicatorLegendPaneKey = String(paneIndex);
    const actions = element(doc, 'span', { className: 'indicator-legend-actions' });
    const action = (name: string, title: string, icon: string, run: () => void, danger = false) => {
      const button = element(doc, 'button', { text: icon, type: 'button' });
      button.dataset.action = name;
      button.title = title;
      button.setAttribute('aria-label', title);
      if (danger) button.classList.add('danger');
      button.addEventListener('click', () => this.#guarded(run));
      actions.append(button);
      return button;
    };
    const eye = action('visibility', instance.visible ? m.hide : m.show, instance.visible ? '◉' : '○', () =>
      this.#management.setVisible(instance, !instance.visible),
    );
    eye.setAttribute('aria-pressed', String(instance.visible));
    eye.classList.toggle('active', instance.visible);
    if (instance.failed) {
      action('retry', m.retry, '⟳', () => this.#management.retry(instance));
      if (instance.runtimeKind === 'user') {
        action('copy-ai-diagnostic', m.copyAi, 'AI', () => {
          const failure = this.#management.failures.get(instance.instanceId);
          if (failure === undefined) {
            this.#deps.toast(m.noFailure);
            return;
          }
          void this.copy(
            buildRepairPrompt({ ...failure, indicatorId: instance.indicatorId, indicatorVersion: entry?.indicatorVersion ?? 1 }),
            m.aiCopied,
          );
        });
      }
    } else if (entry !== undefined) {
      action('settings', m.settings, '⚙', () => this.openConfig(entry, instance));
    }
    action('remove', m.remove, '✕', () => this.#management.removeInstance(instance), true);
    row.append(element(doc, 'span', { className: 'indicator-legend-label', text: label }), actions);
    return row;
  }

  /** Runs a user's indicator operation; while another one runs it only says so. */
  #guarded(run: () => void): void {
    try {
      run();
    } catch (failure) {
      if (failure instanceof CapabilityError && failure.code === 'busy') this.#deps.toast(m.busy);
      else this.#deps.toast(failureText(failure));
    }
  }

  /** Places the legend panes at most once per animation frame. */
  scheduleLegendLayout(): void {
    if (this.#layoutFrame) return;
    this.#layoutFrame = true;
    requestAnimationFrame(() => {
      this.#layoutFrame = false;
      this.layoutLegend();
    });
  }

  layoutLegend(): void {
    const frames = this.#management.paneFrames();
    // The volume legend line sits where the main pane's rows would start; they go below it.
    const volume = this.#doc.getElementById('volume-legend');
    const below = volume !== null && !volume.hidden && volume.offsetHeight > 0 ? volume.offsetTop + volume.offsetHeight + 2 : 0;
    for (const pane of this.#legend.querySelectorAll<HTMLElement>('.indicator-legend-pane')) {
      const index = Number(pane.dataset.indicatorLegendPane);
      const frame = frames[index];
      pane.hidden = frame === undefined;
      if (frame === undefined) continue;
      const place = legendPlacement(index, frame);
      if (index === 0 && below > place.top) {
        place.maxHeight = Math.max(0, place.maxHeight - (below - place.top));
        place.top = below;
      }
      pane.style.top = `${place.top}px`;
      pane.style.maxHeight = `${place.maxHeight}px`;
    }
  }

  /**
   * The object manager's rows of the volume overlay and the indicator
   * instances (menu order), with their visibility, edit or retry, move and
   * remove buttons.
   */
  objectRows(): HTMLElement[] {
    const doc = this.#doc;
    const rows: HTMLElement[] = [];
    const button = (text: string, title: string, run: () => void, props: { action?: string; danger?: boolean; disabled?: boolean } = {}) => {
      const node = element(doc, 'button', { text, type: 'button' });
      node.title = title;
      node.setAttribute('aria-label', title);
      if (props.action !== undefined) node.dataset.indicatorInstanceAction = props.action;
      if (props.danger === true) node.classList.add('danger');
      node.disabled = props.disabled === true;
      node.addEventListener('click', () => {
        this.#guarded(run);
        this.#management.onChange();
      });
      return node;
    };
    const row = (className: string, label: string) => {
      const node = element(doc, 'div', { className: `drawing-manager-row ${className}` });
      node.append(element(doc, 'span', { text: label }));
      return node;
    };
    if (this.#management.volumeActive()) {
      rows.push(element(doc, 'div', { className: 'drawing-manager-section', text: m.mainIndicatorsSection }));
      const volume = row('managed-series-row', m.volume);
      const shown = this.#management.volumeShown();
      const eye = button(shown ? '◉' : '○', shown ? m.hideSeries : m.showSeries, () => this.#management.setVolumeHidden(shown));
      eye.setAttribute('aria-label', `${shown ? m.hideShort : m.showShort}VOLUME`);
      eye.classList.toggle('active', shown);
      const main = this.#management.activeMainSeries();
      const place = main.indexOf('volume');
      volume.append(
        eye,
        button('↑', m.moveSeriesUp, () => this.#management.moveMainSeries('volume', -1), { action: 'move-up', disabled: place <= 0 }),
        button('↓', m.moveSeriesDown, () => this.#management.moveMainSeries('volume', 1), {
          action: 'move-down',
          disabled: place < 0 || place >= main.length - 1,
        }),
        button('✕', m.removeSeries, () => this.#management.toggleVolume(), { danger: true }),
      );
      rows.push(volume);
    }
    const instances = this.#management.instances();
    if (instances.length === 0) return rows;
    rows.push(element(doc, 'div', { className: 'drawing-manager-section', text: m.indicatorsSection }));
    const indicators = new Map(this.#management.indicators().map((entry) => [entry.id, entry]));
    const counts = new Map<string, number>();
    for (const instance of instances) counts.set(instance.indicatorId, (counts.get(instance.indicatorId) ?? 0) + 1);
    const ranks = new Map<string, number>();
    instances.forEach((instance, position) => {
      const entry = indicators.get(instance.indicatorId);
      const rank = (ranks.get(instance.indicatorId) ?? 0) + 1;
      ranks.set(instance.indicatorId, rank);
      let label = entry?.name ?? instance.indicatorId;
      if ((counts.get(instance.indicatorId) ?? 0) > 1) label += ` #${rank}`;
      if (instance.failed) label += m.legendFailed;
      const node = row('indicator-instance-row', label);
      node.dataset.indicatorInstanceId = instance.instanceId;
      const eye = button(instance.visible ? '◉' : '○', instance.visible ? m.hide : m.show, () => this.#management.setVisible(instance, !instance.visible), {
        action: 'visibility',
      });
      eye.classList.toggle('active', instance.visible);
      node.append(eye);
      if (instance.failed) node.append(button('⟳', m.retry, () => this.#management.retry(instance), { action: 'retry' }));
      else if (entry !== undefined) node.append(button('⚙', m.editInputs, () => this.openConfig(entry, instance), { action: 'edit' }));
      node.append(
        button('↑', m.moveUp, () => this.#management.moveInstance(instance.instanceId, -1), { action: 'move-up', disabled: position === 0 }),
        button('↓', m.moveDown, () => this.#management.moveInstance(instance.instanceId, 1), {
          action: 'move-down',
          disabled: position === instances.length - 1,
        }),
        button('✕', m.remove, () => this.#management.removeInstance(instance), { action: 'remove', danger: true }),
      );
      rows.push(node);
    });
    return rows;
  }

  #summary(entry: IndicatorEntry | undefined, instance: InstanceView): string {
    if (entry === undefined) return '';
    const parts: string[] = [];
    for (const [name, raw] of Object.entries(entry.inputs)) {
      const input = raw as InputDefinition;
      const value = instance.inputs[name];
      if (input.type === 'color' || value === undefined) continue;
      // A choice reads as its label in the page's language ("当前图表", not "current").
      const option = input.type === 'select' ? input.options.find((each) => each.value === value) : undefined;
      if (option !== undefined) parts.push(localizedText(option.label, this.#management.locale));
      else parts.push(typeof value === 'boolean' ? (value ? m.on : m.off) : String(value));
    }
    return parts.join(' ');
  }
}
