// The markers and drawings sections of the object manager, each row with
// its actions. The object manager panel (features/object_manager) places
// them after its own sections and rebuilds them whole on every change.

import type { LineTools } from '../../chart/line-tools/line_tools';
import type { LineToolExport } from '../../chart/line-tools/tool';
import { ICONS } from '../../shell/icons';
import type { ChartMarkers } from './markers';
import { drawingMessages as m } from './messages';
import type { DrawingSession } from './session';
import { toolName } from './toolbar';

export interface ManagerHost {
  doc: Document;
  tools: LineTools;
  session: DrawingSession;
  markers: ChartMarkers;
  /** Centres the chart on the bar nearest a time. */
  goTo(time: number): void;
  formatTime(time: number): string;
  updateUndoButtons(): void;
  /** Rebuilds the object manager panel, which asks for these rows. */
  renderPanel(): void;
}

export class DrawingObjectRows {
  readonly #host: ManagerHost;

  constructor(host: ManagerHost) {
    this.#host = host;
  }

  /** After a change: the undo buttons and the panel follow. */
  render(): void {
    this.#host.updateUndoButtons();
    this.#host.renderPanel();
  }

  /** The markers and drawings sections, with their rows. */
  rows(): HTMLElement[] {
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
    // Icons are the shell's own SVG; names go through textContent.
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

    const list = markers.current();
    if (list.length > 0) {
      section(m.sectionMarkers);
      for (const marker of list) {
        const name = button(marker.text || this.#host.formatTime(marker.time), m.locateMarker, () => this.#host.goTo(marker.time));
        name.className = 'marker-object-name';
        row('marker-object-row', name, [
          button('', marker.visible ? m.hideMarker : m.showMarker, () => markers.toggle(marker.id), { active: marker.visible, icon: marker.visible ? ICONS.eye : ICONS.eyeOff }),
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
          button('', visible ? m.hide : m.show, () => apply({ visible: !visible }), { active: visible, icon: visible ? ICONS.eye : ICONS.eyeOff, aria: `${visible ? m.hide : m.show}${name}` }),
          button('', locked ? m.unlockOne : m.lockOne, () => apply({ editable: locked }), { active: locked, icon: locked ? ICONS.lockClosed : ICONS.lockOpen, aria: `${locked ? m.unlockOne : m.lockOne}${name}` }),
          button('', m.delete, () => {
            tools.removeLineToolsById([drawing.id]);
            session.record(drawing.id);
          }, { danger: true, icon: ICONS.trash, aria: `${m.delete}${name}` }),
        ]);
      }
    }
    return rows;
  }
}
