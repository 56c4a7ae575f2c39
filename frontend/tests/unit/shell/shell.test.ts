import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { focusableIn, trapFocus, wireEscapeOrder, layerTarget } from '../../../src/shell/dialogs';
import { writeShell } from '../../../src/shell/markup';
import { TOAST_MS, Toast, providerStatusText, setStatus } from '../../../src/shell/status';
import { PANEL_WIDTH_KEY, WidgetBar, panelMaxWidth } from '../../../src/shell/widget_bar';
import { SelectionGeneration } from '../../../src/state/selection';
import { NativeWorkspaceStore } from '../../../src/workspace/native_store';
import { WorkspaceStorage } from '../../../src/workspace/storage';

function shell() {
  document.body.innerHTML = '<main id="app"></main>';
  writeShell(document.getElementById('app')!);
}

function bar(storage = new WorkspaceStorage(localStorage, new NativeWorkspaceStore(null)), toast = vi.fn()) {
  const widgetBar = new WidgetBar(document, storage, { closeMenus: () => {}, toast });
  widgetBar.wire();
  return widgetBar;
}

beforeEach(() => {
  localStorage.clear();
  shell();
});

afterEach(() => vi.useRealTimers());

describe('widget bar', () => {
  it.each([
    [1200, 520],
    [900, 383],
    [600, 280],
  ])('a %i-pixel window allows at most %i', (width, max) => expect(panelMaxWidth(width)).toBe(max));

  it('starts at 320, takes a stored positive width, ignores 0 and non-numbers', () => {
    expect(bar().width).toBe(320);
    localStorage.setItem(PANEL_WIDTH_KEY, '0');
    expect(bar().width).toBe(320);
    localStorage.setItem(PANEL_WIDTH_KEY, 'wide');
    expect(bar().width).toBe(320);
    localStorage.setItem(PANEL_WIDTH_KEY, '300.6');
    expect(bar().width).toBe(301);
  });

  it('clicking the open tab closes the bar; another tab switches panels', () => {
    const widgetBar = bar();
    const click = (id: string) => document.getElementById(id)!.click();
    click('watchlist-toggle');
    expect(widgetBar.tab).toBe('watchlist');
    expect(document.getElementById('watchlist-panel')!.hidden).toBe(false);
    expect(document.getElementById('watchlist-toggle')!.getAttribute('aria-selected')).toBe('true');
    click('market-data-toggle');
    expect(widgetBar.tab).toBe('market-data');
    expect(document.getElementById('watchlist-panel')!.hidden).toBe(true);
    expect(document.getElementById('widget-bar')!.classList.contains('open')).toBe(true);
    click('market-data-toggle');
    expect(widgetBar.tab).toBeNull();
    expect(document.getElementById('widget-bar')!.classList.contains('open')).toBe(false);
  });

  it('arrow keys step by 16 and save; a storage failure toasts', () => {
    const failing = new WorkspaceStorage(
      {
        getItem: () => null,
        setItem: () => {
          throw new Error('full');
        },
        removeItem: () => {},
        key: () => null,
        length: 0,
      },
      new NativeWorkspaceStore(null),
    );
    const toast = vi.fn();
    const widgetBar = bar(failing, toast);
    const resizer = document.getElementById('widget-bar-resizer')!;
    resizer.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft' }));
    expect(widgetBar.width).toBe(336);
    expect(toast).toHaveBeenCalledWith('侧栏宽度未能保存');
  });
});

describe('status and toast', () => {
  it('writes text, label, title and class together; throws without the inner span', () => {
    const button = document.getElementById('status')!;
    setStatus(button, '已连接', 'ready');
    expect([button.querySelector('span')!.textContent, button.getAttribute('aria-label'), button.title, button.className]).toEqual([
      '已连接',
      '已连接',
      '已连接',
      'connection-status ready',
    ]);
    button.replaceChildren();
    expect(() => setStatus(button, 'x', 'error')).toThrow('connection status is missing visible text');
  });

  it('a second toast within 2200 ms replaces the first and lasts 2200 ms from its own start', () => {
    vi.useFakeTimers();
    const element = document.getElementById('chart-toast')!;
    const toast = new Toast(element);
    toast.show('first');
    vi.advanceTimersByTime(1000);
    toast.show('second');
    vi.advanceTimersByTime(TOAST_MS - 1);
    expect([element.hidden, element.textContent]).toEqual([false, 'second']);
    vi.advanceTimersByTime(1);
    expect(element.hidden).toBe(true);
  });

  it('provider status texts name the provider except for tdx', () => {
    expect(providerStatusText({ providerId: 'tdx', providerDisplayName: '通达信主站' }, '已连接')).toBe('已连接');
    expect(providerStatusText({ providerId: 'okx_spot', providerDisplayName: 'OKX 现货' }, '已连接')).toBe('OKX 现货 · 已连接');
  });
});

describe('dialogs', () => {
  it('Tab from the last control goes to the first and Shift+Tab back, skipping hidden and disabled controls', () => {
    const dialog = document.getElementById('chart-settings-dialog')!;
    document.getElementById('chart-settings-layer')!.hidden = false;
    (document.getElementById('cancel-chart-settings') as HTMLButtonElement).disabled = true;
    trapFocus(dialog);
    const controls = focusableIn(dialog);
    expect(controls.some((control) => control.id === 'cancel-chart-settings')).toBe(false);
    const first = controls[0]!;
    const last = controls.at(-1)!;
    expect(last.id).toBe('confirm-chart-settings');
    last.focus();
    last.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true }));
    expect(document.activeElement).toBe(first);
    first.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey: true, bubbles: true }));
    expect(document.activeElement).toBe(last);
  });

  it('Escape closes one dialog per press: the indicator configuration before the chart settings', () => {
    const config = document.getElementById('indicator-config-layer')!;
    const settings = document.getElementById('chart-settings-layer')!;
    config.hidden = false;
    settings.hidden = false;
    wireEscapeOrder(document, [
      layerTarget(document.getElementById('user-indicator-import-layer')!),
      layerTarget(config),
      layerTarget(document.getElementById('indicator-picker-layer')!),
      layerTarget(settings),
    ]);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect([config.hidden, settings.hidden]).toEqual([true, false]);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(settings.hidden).toBe(true);
  });
});

describe('shell markup', () => {
  it('every button and menu summary is named by its text or an aria-label, and every icon is hidden from assistive technology', () => {
    const controls = [...document.querySelectorAll<HTMLElement>('button, summary')];
    expect(controls.length).toBeGreaterThan(20);
    const unnamed = controls.filter((control) => (control.textContent ?? '').trim() === '' && !control.getAttribute('aria-label'));
    expect(unnamed.map((control) => control.outerHTML.slice(0, 80))).toEqual([]);
    const icons = [...document.querySelectorAll('svg')];
    expect(icons.length).toBeGreaterThan(10);
    expect(icons.filter((icon) => icon.getAttribute('aria-hidden') !== 'true')).toEqual([]);
  });
});

describe('selection generation', () => {
  it('only the latest generation is current', () => {
    const selection = new SelectionGeneration();
    const first = selection.begin();
    const second = selection.begin();
    expect([selection.isCurrent(first), selection.isCurrent(second), selection.current]).toEqual([false, true, 2]);
  });
});
