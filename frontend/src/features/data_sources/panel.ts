// The "数据源" page of the settings dialog: one checkbox per provider, and
// applying the choice to the native router, the instrument list and the
// chart. Provider names come from the native side and go in as text.

import { readRejection } from '../../bridge/errors';
import type { CommandClient, ProviderDescriptor } from '../../bridge/commands';
import { format } from '../../i18n/messages';
import type { InstrumentRow } from '../../market/instruments';
import { editionLabel, hasCapabilities, providerName, saveProviderEnablement } from '../../market/providers';
import { dataSourceMessages as m } from './messages';

/** What the page needs of the workspace around it. */
export interface ProviderHost {
  commands: CommandClient;
  storage: { getItem(key: string): string | null; setItem(key: string, value: string): void };
  edition(): string;
  locale(): string;
  providers(): readonly ProviderDescriptor[];
  enabledProviderIds(): ReadonlySet<string>;
  currentInstrument(): InstrumentRow;
  /** Invalidates chart work before the current provider goes away. */
  cancelChartWork(): void;
  /** Lists the providers again and rebuilds the instrument list. */
  refreshProviderCatalogs(): Promise<void>;
  /** Leaves or enters the no-provider state, or opens the default instrument, by the real flags. */
  settleChart(): void;
  /** Re-renders the search source menu and the watchlist. */
  rerender(): void;
  toast(text: string): void;
}

export class DataSourcesPanel {
  readonly #page: HTMLElement;
  readonly #host: ProviderHost;

  constructor(page: HTMLElement, host: ProviderHost) {
    this.#page = page;
    this.#host = host;
  }

  render(): void {
    const doc = this.#page.ownerDocument;
    const locale = this.#host.locale();
    const heading = doc.createElement('h3');
    heading.textContent = m.heading;
    const note = doc.createElement('p');
    note.id = 'market-edition-label';
    note.className = 'chart-settings-note';
    note.textContent = format(locale === 'en-US' ? m.editionNoteEnglish : m.editionNote, {
      edition: editionLabel(this.#host.edition()),
    });
    const list = doc.createElement('div');
    list.id = 'market-provider-settings';
    for (const provider of this.#host.providers()) {
      const label = doc.createElement('label');
      label.className = 'chart-settings-row market-provider-setting';
      const box = doc.createElement('input');
      box.type = 'checkbox';
      box.dataset.marketProvider = provider.id;
      box.checked = provider.enabled;
      box.disabled = !hasCapabilities(provider);
      const name = doc.createElement('span');
      name.textContent =
        providerName(provider, locale) + (hasCapabilities(provider) ? '' : locale === 'en-US' ? m.notCompiledEnglish : m.notCompiled);
      label.append(box, name);
      list.append(label);
    }
    this.#page.replaceChildren(heading, note, list);
  }

  /** The ids of the checked, enabled checkboxes. */
  desired(): Set<string> {
    const ids = new Set<string>();
    for (const box of this.#page.querySelectorAll<HTMLInputElement>('input[data-market-provider]')) {
      if (box.checked && !box.disabled && box.dataset.marketProvider) ids.add(box.dataset.marketProvider);
    }
    return ids;
  }

  /**
   * Applies the checked providers; answers whether anything changed. A
   * refused switch is reported and rethrown (the dialog stays open), after
   * the providers were listed again and the chart follows the real flags.
   */
  async apply(): Promise<boolean> {
    const host = this.#host;
    const desired = this.desired();
    const enabled = host.enabledProviderIds();
    if (desired.size === enabled.size && [...desired].every((id) => enabled.has(id))) return false;
    const current = host.currentInstrument();
    if (current.providerId !== 'none' && !desired.has(current.providerId)) host.cancelChartWork();
    try {
      for (const provider of host.providers()) {
        if (!hasCapabilities(provider) || provider.enabled === desired.has(provider.id)) continue;
        await host.commands.call('set_market_provider_enabled', { providerId: provider.id, enabled: desired.has(provider.id) });
      }
    } catch (reason) {
      console.error('market.provider_settings_failed', { error: readRejection(reason).message });
      host.toast(m.applyFailed);
      await host.refreshProviderCatalogs();
      host.settleChart();
      this.render();
      host.rerender();
      throw reason;
    }
    await host.refreshProviderCatalogs();
    if (!saveProviderEnablement(host.storage, host.edition(), host.enabledProviderIds())) host.toast(m.saveFailed);
    host.settleChart();
    this.render();
    host.rerender();
    return true;
  }
}
