import { describe, expect, it } from 'vitest';
import type { InputDefinition } from '../../../src/indicators/definition';
import {
  IndicatorInputFormValidationError,
  isOnStep,
  readIndicatorInputForm,
  renderIndicatorInputForm,
  splitColor,
} from '../../../src/indicators/input_form';

function control(container: HTMLElement, name: string): HTMLInputElement {
  return container.querySelector<HTMLInputElement>(`[data-indicator-input="${name}"]`)!;
}

function readError(container: HTMLElement, inputs: Record<string, InputDefinition>): IndicatorInputFormValidationError {
  try {
    readIndicatorInputForm(container, inputs);
  } catch (error) {
    if (error instanceof IndicatorInputFormValidationError) return error;
    throw error;
  }
  throw new Error('the form was read without an error');
}

describe('number inputs on a step', () => {
  it.each([
    [0.47, 0.01, undefined, true],
    [0.3, 0.1, 0.1, true],
    [0.35, 0.1, 0.1, false],
    [1e6 + 0.5, 0.5, 0, true],
    [7, undefined, undefined, true],
  ])('%s with step %s and min %s: %s', (value, step, min, expected) => {
    expect(isOnStep(value, step, min)).toBe(expected);
  });

  it('reads an edited value and refuses one off the step', () => {
    const container = document.createElement('div');
    const inputs: Record<string, InputDefinition> = {
      factor: { type: 'number', title: 'Factor', default: 0.2, min: 0.1, step: 0.1 },
      ratio: { type: 'number', title: 'Ratio', default: 0.5, step: 0.01 },
    };
    renderIndicatorInputForm(container, inputs, { factor: 0.35, ratio: 0.47 });
    // a stored value off the step renders as the default
    expect(control(container, 'factor').value).toBe('0.2');
    control(container, 'factor').value = '0.3';
    expect(readIndicatorInputForm(container, inputs)).toEqual({ factor: 0.3, ratio: 0.47 });
    control(container, 'factor').value = '0.35';
    expect(readError(container, inputs)).toMatchObject({ code: 'invalid-step', field: 'factor', value: 0.35 });
    control(container, 'factor').value = ' ';
    expect(readError(container, inputs).code).toBe('invalid-number');
    control(container, 'factor').value = '-1';
    expect(readError(container, inputs).code).toBe('out-of-range');
  });
});

describe('colour inputs', () => {
  it.each([
    ['rgba(41, 98, 255, 0.5)', '#2962ff', 50],
    ['#2962FF', '#2962ff', 100],
    ['#2962ff80', '#2962ff', 50],
    ['#f00', '#ff0000', 100],
    ['#f008', '#ff0000', 53],
    ['rgb(300, 0, 0)', '#2962ff', 100],
    ['red', '#2962ff', 100],
  ])('%s splits into %s at %s', (text, hex, opacity) => {
    expect(splitColor(text)).toMatchObject({ hex, opacity });
  });

  it('round-trips through the controls, and keeps a colour it cannot split while untouched', () => {
    const container = document.createElement('div');
    const inputs: Record<string, InputDefinition> = {
      line: { type: 'color', title: 'Line', default: '#000000' },
      fill: { type: 'color', title: 'Fill', default: '#000000' },
      short: { type: 'color', title: 'Short', default: '#000000' },
    };
    renderIndicatorInputForm(container, inputs, { line: 'rgba(41, 98, 255, 0.5)', fill: 'red', short: '#f00' });
    const opacity = container.querySelector<HTMLInputElement>(`#${control(container, 'line').id}-opacity`)!;
    expect([control(container, 'line').value, opacity.value]).toEqual(['#2962ff', '50']);
    expect(opacity.getAttribute('aria-label')).toBe('Line不透明度');
    expect(readIndicatorInputForm(container, inputs)).toEqual({
      line: 'rgba(41, 98, 255, 0.5)',
      fill: 'red',
      short: '#ff0000',
    });
    opacity.value = '100';
    control(container, 'fill').value = '#00ff00';
    expect(readIndicatorInputForm(container, inputs)).toMatchObject({ line: '#2962ff', fill: '#00ff00' });
    opacity.type = 'text';
    opacity.value = '100.5';
    expect(readError(container, inputs)).toMatchObject({ code: 'invalid-color', field: 'line' });
  });
});

describe('form layout', () => {
  const inputs: Record<string, InputDefinition> = {
    enabled: { type: 'boolean', title: { 'zh-CN': '启用', 'en-US': 'Enabled' }, default: false, group: 'Style' },
    width: { type: 'number', title: 'Width', default: 1, group: 'Style', inline: 'a', activeWhen: { field: 'enabled', equals: true } },
    color: { type: 'color', title: 'Color', default: '#ffffff', group: 'Style', inline: 'a', activeWhen: { field: 'enabled', equals: true } },
    mode: {
      type: 'select',
      title: '<b>模式</b>',
      default: 'a',
      options: [
        { value: 'a', label: { 'zh-CN': '甲', 'en-US': 'A' } },
        { value: 'b', label: '<i>b</i>' },
      ],
    },
  };

  it('renders once per container, in groups and inline rows, with texts as text', () => {
    const container = document.createElement('div');
    renderIndicatorInputForm(container, inputs, {}, 'en-US');
    renderIndicatorInputForm(container, inputs, { mode: 'b' }, 'en-US');
    expect(container.querySelectorAll('form[data-indicator-input-form]')).toHaveLength(1);
    const group = container.querySelector('fieldset.indicator-input-group')!;
    expect(group.getAttribute('data-indicator-input-group')).toBe('Style');
    expect(group.querySelector('.indicator-input-inline')!.children).toHaveLength(2);
    const labels = [...container.querySelectorAll('label')].map((label) => label.textContent);
    expect(labels).toEqual(['Enabled', 'Width', 'Color', '<b>模式</b>']);
    expect(container.querySelector('b, i')).toBeNull();
    expect(container.querySelector('select')!.value).toBe('b');
  });

  it('enables dependent fields with their checkbox', () => {
    const container = document.createElement('div');
    const form = renderIndicatorInputForm(container, inputs);
    const width = control(container, 'width');
    const opacity = container.querySelector<HTMLInputElement>('.indicator-input-opacity-source')!;
    expect([width.disabled, opacity.disabled]).toEqual([true, true]);
    control(container, 'enabled').checked = true;
    form.dispatchEvent(new Event('change'));
    expect([width.disabled, opacity.disabled]).toEqual([false, false]);
    expect(width.closest('[data-indicator-input-field]')!.getAttribute('data-indicator-input-active')).toBe('true');
  });

  it('names a missing form and a missing control', () => {
    expect(readError(document.createElement('div'), inputs)).toMatchObject({ code: 'missing-form', field: '' });
    const container = document.createElement('div');
    renderIndicatorInputForm(container, inputs);
    control(container, 'width').remove();
    expect(readError(container, inputs)).toMatchObject({ code: 'missing-control', field: 'width' });
  });
});
