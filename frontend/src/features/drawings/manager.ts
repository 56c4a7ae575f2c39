// The object manager: the main series, the markers and the drawings of the
// chart, each row with its actions. Rebuilt whole on every change while
// open. Volume, indicator and price-line rows belong to their own parts.

import type { LineTools } from '../../chart/line-tools/line_tools';
import type { LineToolExport } from '../../chart/line-tools/tool';
import type { ChartMarkers } from './markers';
import { ICONS } from './icons';
import { drawingMessages as m } from './messages';
import type { DrawingSession } from './session';
import { toolName } from './toolbar';

export interface ManagerHost {
  doc: Document;
  tools: LineTools;
  session: DrawingSession;
  markers: ChartMarkers;
  instrumentCode(): string;
  chartTypeLabel(): string;
  /** Centres the chart on the bar nearest a time. */
  goTo(time: number): void;
  formatTime(time: number): string;
  updateUndoButtons(): void;
}

export class ObjectManager {
  readonly #host: ManagerHost;
  readonly #panel: HTMLElement;
  readonly #items: HTMLElement;

  constructor(host: ManagerHost) {
    this.#host = host;
    const doc = host.doc;
    this.#panel = doc.getElementById('drawing-manager')!;
    this.#items = doc.createElement('div');
    this.#items.id = 'drawing-manager-items';
    const empty = doc.createElement('p');
    empty.id = 'drawing-manager-empty';
    empty.hidden = true;
    this.#panel.append(this.#items, empty);
    new MutationObserver(() => this.render()).observe(this.#panel, { attributes: true, attributeFilter: ['hidden'] });
  }

  render(): void {
    this.#host.updateUndoButtons();
    if (this.#panel.hidden) return;
    const { doc, tools, session, markers } = this.#host;
    const rows: HTMLElement[] = [];
    const section = (title: string) => {
      const element = doc.createElement('div');
      element.className = 'drawing-manager-section';
      element.textContent = title;
      rows.push(element);
    };
    const row = (kind: string, label: string | HTMLElement, buttons: HTMLButtonElement[]) => {
      const element = doc.createElement('div');
      element.className = `drawing-manager-row ${kind}`;
      const name = typeof label === 'string' ? Object.assign(doc.createElement('span'), { textContent: label }) : label;
      element.append(name, ...buttons);
      rows.push(element);
    };
    // Icons are this module's own SVG; names go through textContent.
    const button = (glyph: string, title: string, action: () => void, options: { active?: boolean; danger?: boolean; aria?: string; icon?: string } = {}) => {
      const element = doc.createElement('button');
      element.type = 'button';
      if (options.icon === undefined) element.textContent = glyph;
      else element.innerHTML = options.icon;
      element.title = title;
      element.setAttribute('aria-label', options.aria ?? title);
      if (options.active === true) element.classList.add('active');
      if (options.danger === true) element.classList.add('danger');
      element.addEventListener('click', action);
      return element;
    };

    section(m.sectionMain);
    row('managed-series-row', `${this.#host.chartTypeLabel()} · ${this.#host.instrumentCode()}`, []);

    const list = markers.current();
    if (list.length > 0) {
      section(m.sectionMarkers);
      for (const marker of list) {
        const name = button(marker.text || this.#host.formatTime(marker.time), m.locateMarker, () => this.#host.goTo(marker.time));
        name.className = 'marker-object-name';
        row('marker-object-row', name, [
          button('', marker.visible ? m.hideMarker : m.showMarker, () => markers.toggle(marker.id), { active: marker.visible, icon: ICONS.eye }),
          button('', m.editMarker, () => markers.openEditor(marker.time, marker), { icon: ICONS.edit }),
          button('', m.deleteMarker, () => markers.remove(marker.id), { danger: true, icon: ICONS.trash }),
        ]);
      }
    }

    const drawings = JSON.parse(tools.exportLineTools()) as LineToolExport[];
    if (drawings.length > 0) {
      section(m.sectionDrawings);
      for (const drawing of drawings) {
        const name = toolName(drawing.toolType);
        const visible = drawing.options.visible !== false;
        const locked = drawing.options.editable === false;
        const apply = (options: Record<string, unknown>) => {
          tools.applyLineToolOptions({ id: drawing.id, toolType: drawing.toolType, options });
          session.record(drawing.id);
        };
        row('drawing-object-row', name, [
          button('', visible ? m.hide : m.show, () => apply({ visible: !visible }), { active: visible, icon: ICONS.eye, aria: `${visible ? m.hide : m.show}${name}` }),
          button('', locked ? m.unlockOne : m.lockOne, () => apply({ editable: locked }), { active: locked, icon: locked ? ICONS.lockClosed : ICONS.lockOpen, aria: `${locked ? m.unlockOne : m.lockOne}${name}` }),
          button('', m.delete, () => {
            tools.removeLineToolsById([drawing.id]);
            session.record(drawing.id);
          }, { danger: true, icon: ICONS.trash, aria: `${m.delete}${name}` }),
        ]);
      }
    }
    this.#items.replaceChildren(...rows);
  }
}
