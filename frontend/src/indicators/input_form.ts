// The configuration dialog's input form: one control per input definition
// (groups, inline rows, dependent enabling, colours split into a hex colour
// and an opacity), and the strict reader that turns the edited controls back
// into input values. Reading stops at the first failing input with an
// IndicatorInputFormValidationError; nothing is read from half a form.
//
// Every text comes from definitions (user manifests included) and is set
// through textContent or attributes, never as markup.

import type { Locale } from '../i18n/translate';
import type { InputDefinition, InputValue, LocalizedText } from './definition';
import { indicatorMessages } from './messages';

export type InputFormErrorCode =
  | 'missing-form'
  | 'missing-control'
  | 'invalid-number'
  | 'out-of-range'
  | 'invalid-step'
  | 'invalid-boolean'
  | 'invalid-color'
  | 'invalid-text'
  | 'invalid-select';

export class IndicatorInputFormValidationError extends Error {
  override readonly name = 'IndicatorInputFormValidationError';
  readonly code: InputFormErrorCode;
  readonly field: string;
  readonly value?: unknown;

  constructor(code: InputFormErrorCode, field: string, message: string, value?: unknown) {
    super(message);
    this.code = code;
    this.field = field;
    if (value !== undefined) this.value = value;
  }
}

type Inputs = Readonly<Record<string, InputDefinition>>;

const FORM_SELECTOR = 'form[data-indicator-input-form]';
const FALLBACK_COLOR = '#2962ff';
const RGBA = /^rgba?\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})(?:\s*,\s*(0|1|0?\.\d+))?\s*\)$/;
// The stored colour text and the control values it rendered as; an untouched
// pair reads back as the stored text (a named colour is not turned into the
// fall-back blue).
const ORIGINAL_COLOR = 'data-cv-color-original';
const RENDERED_COLOR = 'data-cv-color-rendered';

let formCount = 0;

export function localizedText(text: LocalizedText, locale: Locale): string {
  if (typeof text === 'string') return text;
  return locale === 'en-US' ? text['en-US'] : text['zh-CN'];
}

/** Whether `value` lies on the step grid from `min` (0 when absent), within a few units of rounding. */
export function isOnStep(value: number, step: number | undefined, min: number | undefined): boolean {
  if (step === undefined) return true;
  const base = min ?? 0;
  const nearest = base + Math.round((value - base) / step) * step;
  const tolerance = 16 * Number.EPSILON * Math.max(1, Math.abs(value), Math.abs(base), Math.abs(step));
  return Math.abs(value - nearest) <= tolerance;
}

export interface SplitColor {
  hex: string;
  opacity: number;
  /** False when the text was not understood and the fall-back colour stands in. */
  understood: boolean;
}

const twoDigits = (n: number) => n.toString(16).padStart(2, '0');

/** A colour text as a lower-case "#rrggbb" and an opacity percentage. */
export function splitColor(text: string): SplitColor {
  const color = text.trim().toLowerCase();
  let hex = /^#([0-9a-f]{3,4})$/.test(color)
    ? '#' + [...color.slice(1)].map((digit) => digit + digit).join('')
    : color;
  if (/^#[0-9a-f]{6}$/.test(hex)) return { hex, opacity: 100, understood: true };
  if (/^#[0-9a-f]{8}$/.test(hex)) {
    return { hex: hex.slice(0, 7), opacity: Math.round((parseInt(hex.slice(7), 16) / 255) * 100), understood: true };
  }
  const match = RGBA.exec(color);
  if (match) {
    const parts = [match[1], match[2], match[3]].map(Number);
    if (parts.every((part) => part <= 255)) {
      hex = '#' + parts.map(twoDigits).join('');
      const alpha = match[4] === undefined ? 1 : Number(match[4]);
      return { hex, opacity: Math.round(alpha * 100), understood: true };
    }
  }
  return { hex: FALLBACK_COLOR, opacity: 100, understood: false };
}

/** The hex colour itself at opacity 100, else rgba() with decimal components. */
export function joinColor(hex: string, opacity: number): string {
  if (opacity === 100) return hex;
  const value = parseInt(hex.slice(1), 16);
  return `rgba(${(value >> 16) & 255}, ${(value >> 8) & 255}, ${value & 255}, ${opacity / 100})`;
}

/** Whether a stored value is one the form can show as it is. */
export function validInitial(input: InputDefinition, value: unknown): boolean {
  switch (input.type) {
    case 'number':
      return (
        typeof value === 'number' &&
        Number.isFinite(value) &&
        (input.min === undefined || value >= input.min) &&
        (input.max === undefined || value <= input.max) &&
        isOnStep(value, input.step, input.min)
      );
    case 'boolean':
      return typeof value === 'boolean';
    case 'color':
      return typeof value === 'string' && value.trim() !== '';
    case 'text':
      return typeof value === 'string' && (input.maxLength === undefined || value.length <= input.maxLength);
    case 'select':
      return input.options.some((option) => option.value === value);
  }
}

function buildControl(doc: Document, input: InputDefinition, initial: InputValue, id: string, title: string, locale: Locale) {
  const extra: HTMLElement[] = [];
  let control: HTMLInputElement | HTMLSelectElement;
  switch (input.type) {
    case 'select': {
      const select = doc.createElement('select');
      for (const option of input.options) {
        const element = doc.createElement('option');
        element.value = option.value;
        element.textContent = localizedText(option.label, locale);
        select.append(element);
      }
      select.value = String(initial);
      control = select;
      break;
    }
    case 'boolean': {
      const box = doc.createElement('input');
      box.type = 'checkbox';
      box.checked = initial === true;
      control = box;
      break;
    }
    case 'number': {
      const field = doc.createElement('input');
      field.type = 'number';
      for (const key of ['min', 'max', 'step'] as const) {
        const bound = input[key];
        if (bound !== undefined) {
          field[key] = String(bound);
          field.setAttribute(key, String(bound));
        }
      }
      field.value = String(initial);
      control = field;
      break;
    }
    case 'text': {
      const field = doc.createElement('input');
      field.type = 'text';
      if (input.maxLength !== undefined) {
        field.maxLength = input.maxLength;
        field.setAttribute('maxlength', String(input.maxLength));
      }
      field.value = String(initial);
      control = field;
      break;
    }
    case 'color': {
      const split = splitColor(String(initial));
      const picker = doc.createElement('input');
      picker.type = 'color';
      picker.value = split.hex;
      const opacity = doc.createElement('input');
      opacity.type = 'range';
      opacity.hidden = true;
      opacity.id = `${id}-opacity`;
      opacity.className = 'indicator-input-opacity-source';
      opacity.min = '0';
      opacity.max = '100';
      opacity.step = '1';
      opacity.value = String(split.opacity);
      opacity.setAttribute('aria-label', title + indicatorMessages.opacity);
      picker.setAttribute('data-cv-color-opacity-target', opacity.id);
      if (!split.understood) {
        picker.setAttribute(ORIGINAL_COLOR, String(initial));
        picker.setAttribute(RENDERED_COLOR, `${split.hex} ${split.opacity}`);
      }
      extra.push(opacity);
      control = picker;
      break;
    }
  }
  return { control, extra };
}

function controlValue(form: HTMLFormElement, name: string): InputValue | undefined {
  const control = form.elements.namedItem(name);
  if (!(control instanceof form.ownerDocument.defaultView!.HTMLInputElement)) {
    return control instanceof form.ownerDocument.defaultView!.HTMLSelectElement ? control.value : undefined;
  }
  if (control.type === 'checkbox') return control.checked;
  if (control.type === 'number') return control.value.trim() === '' ? Number.NaN : Number(control.value);
  return control.value;
}

function applyActiveWhen(form: HTMLFormElement, inputs: Inputs): void {
  for (const [name, input] of Object.entries(inputs)) {
    const field = form.querySelector<HTMLElement>(`[data-indicator-input-field="${CSS.escape(name)}"]`);
    if (field === null) continue;
    const active = input.activeWhen === undefined || controlValue(form, input.activeWhen.field) === input.activeWhen.equals;
    field.setAttribute('data-indicator-input-active', active ? 'true' : 'false');
    for (const element of field.querySelectorAll<HTMLInputElement | HTMLSelectElement>('input, select')) {
      element.disabled = !active;
    }
  }
}

export function renderIndicatorInputForm(
  container: HTMLElement,
  inputs: Inputs,
  values: Readonly<Record<string, unknown>> = {},
  locale: Locale = 'zh-CN',
  document?: Document,
): HTMLFormElement {
  const doc = document ?? container.ownerDocument ?? globalThis.document;
  if (doc === undefined || doc === null) throw new Error('indicator input form requires a DOM Document');
  let form: HTMLFormElement;
  const reuse = container.matches(FORM_SELECTOR);
  if (reuse) {
    form = container as HTMLFormElement;
    form.replaceChildren();
  } else {
    for (const old of container.querySelectorAll(FORM_SELECTOR)) old.remove();
    form = doc.createElement('form');
  }
  form.noValidate = true;
  form.setAttribute('data-indicator-input-form', '');
  formCount += 1;
  const groups = new Map<string, HTMLElement>();
  const rows = new Map<string, HTMLElement>();

  Object.entries(inputs).forEach(([name, input], index) => {
    const id = `indicator-input-${formCount}-${index}`;
    const title = localizedText(input.title, locale);
    const field = doc.createElement('div');
    field.className = 'indicator-input-field';
    field.setAttribute('data-indicator-input-field', name);
    const label = doc.createElement('label');
    label.htmlFor = id;
    label.textContent = title;
    if (input.tooltip !== undefined) {
      const tooltip = localizedText(input.tooltip, locale);
      label.title = tooltip;
      field.setAttribute('data-indicator-input-tooltip', tooltip);
    }
    const stored = values[name];
    const initial = validInitial(input, stored) ? (stored as InputValue) : input.default;
    const { control, extra } = buildControl(doc, input, initial, id, title, locale);
    control.id = id;
    control.name = name;
    control.setAttribute('data-indicator-input', name);
    field.append(label, control, ...extra);

    let parent: HTMLElement = form;
    const group = input.group === undefined ? '' : localizedText(input.group, locale);
    if (group !== '') {
      let fieldset = groups.get(group);
      if (fieldset === undefined) {
        fieldset = doc.createElement('fieldset');
        fieldset.className = 'indicator-input-group';
        fieldset.setAttribute('data-indicator-input-group', group);
        const legend = doc.createElement('legend');
        legend.textContent = group;
        fieldset.append(legend);
        form.append(fieldset);
        groups.set(group, fieldset);
      }
      parent = fieldset;
    }
    if (input.inline !== undefined) {
      const rowKey = JSON.stringify([group, input.inline]);
      let row = rows.get(rowKey);
      if (row === undefined) {
        row = doc.createElement('div');
        row.className = 'indicator-input-inline';
        row.setAttribute('data-indicator-input-inline', input.inline);
        parent.append(row);
        rows.set(rowKey, row);
      }
      parent = row;
    }
    parent.append(field);
  });

  applyActiveWhen(form, inputs);
  const refresh = () => applyActiveWhen(form, inputs);
  form.addEventListener('input', refresh);
  form.addEventListener('change', refresh);
  if (!reuse) container.append(form);
  return form;
}

export function readIndicatorInputForm(container: HTMLElement, inputs: Inputs): Record<string, InputValue> {
  const form = container.matches(FORM_SELECTOR)
    ? (container as HTMLFormElement)
    : container.querySelector<HTMLFormElement>(FORM_SELECTOR);
  if (form === null) {
    throw new IndicatorInputFormValidationError('missing-form', '', 'indicator input form was not rendered in this container');
  }
  const view = form.ownerDocument.defaultView!;
  const result: Record<string, InputValue> = {};
  for (const [name, input] of Object.entries(inputs)) {
    const quoted = JSON.stringify(name);
    const control = form.elements.namedItem(name);
    if (control === null) {
      throw new IndicatorInputFormValidationError('missing-control', name, `indicator input ${quoted} has no form control`);
    }
    if (!(control instanceof view.HTMLInputElement) && !(control instanceof view.HTMLSelectElement)) {
      throw new IndicatorInputFormValidationError(
        'missing-control',
        name,
        `indicator input ${quoted} has an unsupported form control`,
      );
    }
    const fail = (code: InputFormErrorCode, message: string, value: unknown): never => {
      throw new IndicatorInputFormValidationError(code, name, `indicator input ${quoted} ${message}`, value);
    };
    switch (input.type) {
      case 'number': {
        const text = control.value;
        if (text.trim() === '') fail('invalid-number', 'must be a number', text);
        const value = Number(text);
        if (!Number.isFinite(value)) fail('invalid-number', 'must be a finite number', text);
        if ((input.min !== undefined && value < input.min) || (input.max !== undefined && value > input.max)) {
          fail('out-of-range', 'is outside its allowed range', value);
        }
        if (!isOnStep(value, input.step, input.min)) fail('invalid-step', 'does not match its step', value);
        result[name] = value;
        break;
      }
      case 'boolean':
        if (!(control instanceof view.HTMLInputElement) || control.type !== 'checkbox') {
          fail('invalid-boolean', 'is not a checkbox', control.value);
        }
        result[name] = (control as HTMLInputElement).checked;
        break;
      case 'color': {
        const hex = control.value.trim();
        if (hex === '') fail('invalid-color', 'must be a non-empty color', control.value);
        const targetId = control.getAttribute('data-cv-color-opacity-target');
        const companion = targetId === null ? null : form.querySelector(`#${CSS.escape(targetId)}`);
        const opacityText = companion instanceof view.HTMLInputElement ? companion.value : '100';
        const opacity = Number(opacityText);
        if (opacityText.trim() === '' || !Number.isInteger(opacity) || opacity < 0 || opacity > 100) {
          fail('invalid-color', 'has an invalid opacity', opacityText);
        }
        const original = control.getAttribute(ORIGINAL_COLOR);
        const untouched = original !== null && control.getAttribute(RENDERED_COLOR) === `${hex.toLowerCase()} ${opacity}`;
        result[name] = untouched ? original : joinColor(hex.toLowerCase(), opacity);
        break;
      }
      case 'text':
        if (input.maxLength !== undefined && control.value.length > input.maxLength) {
          fail('invalid-text', 'exceeds its allowed length', control.value);
        }
        result[name] = control.value;
        break;
      case 'select':
        if (!input.options.some((option) => option.value === control.value)) {
          fail('invalid-select', 'must match one of its options', control.value);
        }
        result[name] = control.value;
        break;
    }
  }
  return result;
}
