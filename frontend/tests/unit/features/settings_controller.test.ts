import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CHART_SETTINGS_KEY, defaultChartSettings, type ChartLook } from '../../../src/features/settings/chart_settings';
import { ChartSettingsController, type SettingsHost } from '../../../src/features/settings/controller';
import { TIME_ZONE_KEY } from '../../../src/features/settings/time_zone';
import { byId, writeShell } from '../../../src/shell/markup';
import { SettingsDialog } from '../../../src/shell/settings_dialog';
import { emptyInstrument } from '../../../src/market/instruments';
import { startTranslator } from '../../../src/i18n/translate';

function rig(stored: Record<string, string> = {}, failWrites: boolean | string = false) {
  document.body.innerHTML = '<main id="app"></main>';
  writeShell(document.getElementById('app')!);
  const values = new Map(Object.entries(stored));
  const writes: Array<[string, string]> = [];
  const storage = {
    getItem: (key: string) => values.get(key) ?? null,
    setItem: (key: string, value: string) => {
      if (failWrites === true || failWrites === key) throw new Error('quota');
      writes.push([key, value]);
      values.set(key, value);
    },
  };
  const looks: ChartLook[] = [];
  const toasts: string[] = [];
  const host: SettingsHost = {
    doc: document,
    storage,
    state: { theme: 'dark', locale: 'zh-CN', currentInstrument: { ...emptyInstrument, kind: 'stock' } },
    toast: (text) => toasts.push(text),
    translate: (text) => text,
    volumeActive: () => true,
    applyLook: (look) => looks.push(look),
  };
  const controller = new ChartSettingsController(host);
  const reloads: number[] = [];
  const dialog = new SettingsDialog(document, { closeMenus: () => {}, applyingText: () => 'busy', reload: async () => void reloads.push(1) });
  dialog.register('chart', { render: () => controller.render(), apply: () => controller.applyDialog() });
  dialog.register('language', { render: () => {}, apply: () => controller.applyLanguage() });
  dialog.wire();
  controller.wire(dialog);
  return { controller, dialog, writes, looks, toasts, values, host, reloads };
}

beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.stubGlobal('requestAnimationFrame', (callback: () => void) => callback());
});

describe('chart settings at start-up', () => {
  it('writes a version 1 document back as version 2', () => {
    const v1 = JSON.stringify({ ...defaultChartSettings(), appearanceByTheme: undefined, version: 1, upColor: '#123456' });
    const { writes, controller } = rig({ [CHART_SETTINGS_KEY]: v1 });
    controller.close();
    expect(writes).toHaveLength(1);
    expect(JSON.parse(writes[0]![1])).toMatchObject({ version: 2, upColor: '#123456', appearanceByTheme: { dark: {}, light: {} } });
  });

  it('keeps a document of an unknown version (or none) until the user confirms', async () => {
    const later = JSON.stringify({ version: 3, anything: true });
    const { writes, dialog, controller, values } = rig({ [CHART_SETTINGS_KEY]: later });
    expect(writes).toEqual([]);
    dialog.open('symbol');
    await dialog.confirm();
    controller.close();
    expect(JSON.parse(values.get(CHART_SETTINGS_KEY)!).version).toBe(2);
  });
});

describe('the settings dialog', () => {
  it('stores only the overrides that differ from the theme default, and the chosen zone', async () => {
    const { dialog, controller, values, looks } = rig();
    dialog.open('appearance');
    const input = (selector: string) => document.querySelector<HTMLInputElement>(selector)!;
    expect(input('[data-chart-appearance-color="backgroundColor"]').value).toBe('#000000');
    input('[data-chart-appearance-color="backgroundColor"]').value = '#FF0000';
    input('[data-chart-setting="upColor"]').value = '#00FF00';
    byId<HTMLSelectElement>(document, 'chart-time-zone-select').value = 'Asia/Kolkata';
    await dialog.confirm();
    controller.close();
    const stored = JSON.parse(values.get(CHART_SETTINGS_KEY)!);
    expect(stored.appearanceByTheme).toEqual({ dark: { backgroundColor: '#ff0000' }, light: {} });
    expect(stored.upColor).toBe('#00ff00');
    expect(values.get(TIME_ZONE_KEY)).toBe('Asia/Kolkata');
    expect(looks.at(-1)!.background).toBe('#ff0000');
    expect(dialog.isOpen).toBe(false);
  });

  it('offers each zone with its offset and keeps the confirm button usable after a failed write', async () => {
    const { dialog, controller, toasts } = rig({}, true);
    dialog.open('symbol');
    const options = [...byId<HTMLSelectElement>(document, 'chart-time-zone-select').options].map((option) => option.textContent);
    expect(options).toHaveLength(38);
    expect(options[1]).toBe('(UTC+8) 交易所');
    await dialog.confirm();
    controller.close();
    expect(toasts).toContain('设置未能保存');
    const confirm = byId<HTMLButtonElement>(document, 'confirm-chart-settings');
    expect([confirm.disabled, confirm.hasAttribute('aria-busy')]).toEqual([false, false]);
  });

  it('cycles Tab among visible controls, skipping hidden sliders and tabindex -1', () => {
    const { dialog, controller } = rig();
    dialog.open('symbol');
    controller.close();
    const dialogElement = byId(document, 'chart-settings-dialog');
    const confirm = byId(document, 'confirm-chart-settings');
    confirm.focus();
    dialogElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true }));
    expect(document.activeElement).toBe(byId(document, 'chart-settings-close'));
    byId(document, 'chart-settings-close').dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey: true, bubbles: true }));
    expect(document.activeElement).toBe(confirm);
  });
});

describe('language', () => {
  it.each([
    ['zh-CN', ['简体中文', 'English']],
    ['en-US', ['Simplified Chinese', 'English']],
  ] as const)('the language picker follows the page language (%s)', (locale, labels) => {
    rig();
    const translator = startTranslator(document.documentElement, locale);
    const options = [...byId<HTMLSelectElement>(document, 'chart-locale-select').options].map((option) => option.textContent);
    translator?.disconnect();
    expect(options).toEqual(labels);
  });

  it('a changed locale is stored and reloads; a failed write keeps the dialog open with the button restored', async () => {
    const chosen = rig();
    chosen.dialog.open('appearance');
    byId<HTMLSelectElement>(document, 'chart-locale-select').value = 'en-US';
    await chosen.dialog.confirm();
    chosen.controller.close();
    expect(chosen.values.get('corvane-zozi.locale.v1')).toBe('en-US');
    expect(chosen.reloads).toHaveLength(1);

    const failing = rig({}, 'corvane-zozi.locale.v1');
    failing.dialog.open('appearance');
    byId<HTMLSelectElement>(document, 'chart-locale-select').value = 'en-US';
    await failing.dialog.confirm();
    failing.controller.close();
    expect(failing.toasts).toEqual(['语言设置未能保存']);
    expect(failing.reloads).toHaveLength(0);
    expect(failing.dialog.isOpen).toBe(true);
    expect(byId<HTMLButtonElement>(document, 'confirm-chart-settings').disabled).toBe(false);
  });
});

describe('theme', () => {
  it('toggles the classes, the toggle state and the chart look, and saves the text', () => {
    const { controller, values, looks } = rig();
    byId(document, 'theme-toggle').click();
    controller.close();
    expect(document.documentElement.classList.contains('theme-light')).toBe(true);
    expect(document.body.classList.contains('theme-dark')).toBe(false);
    const toggle = byId(document, 'theme-toggle');
    expect(toggle.getAttribute('aria-pressed')).toBe('true');
    expect(toggle.title).toBe('当前为亮色模式，点击切换到暗色模式');
    expect(values.get('corvane-zozi.theme.v1')).toBe('light');
    expect(looks.at(-1)!.theme).toBe('light');
  });
});
