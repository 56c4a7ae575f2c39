// The parameter form of a task: one labelled field per schema property, in
// the checked schema's key order, with the manifest default as its value.

import { canonicalJson, type Schema } from '../../contracts/tools';
import { TASK_LIMITS, TaskError, type TaskManifest } from '../../contracts/tasks';
import { element } from './markup';

export interface ParameterForm {
  readonly fields: readonly HTMLElement[];
  /** The parameter object; task_invalid_parameters for a blank required number or bad JSON. */
  read(): Record<string, unknown>;
}

type Reader = () => { include: boolean; value?: unknown };

export function parameterForm(doc: Document, manifest: TaskManifest): ParameterForm {
  const schema = manifest.inputSchema as Extract<Schema, { type: 'object' }>;
  const defaults = (manifest.defaults ?? {}) as Record<string, unknown>;
  const required = new Set(schema.required ?? []);
  const fields: HTMLElement[] = [];
  const readers = new Map<string, Reader>();
  for (const [key, property] of Object.entries(schema.properties)) {
    const hasDefault = Object.hasOwn(defaults, key);
    const initial = defaults[key];
    const fixed = required.has(key) || hasDefault;
    let edited = false;
    const markEdited = (control: HTMLElement) => control.addEventListener('input', () => (edited = true));
    const label = element(doc, 'label', { class: 'user-task-field' });
    label.append(element(doc, 'span', { class: 'ai-external-text' }, key));
    if (property.type === 'boolean') {
      const box = element(doc, 'input', { type: 'checkbox' });
      box.checked = initial === true;
      markEdited(box);
      label.append(box);
      readers.set(key, () => ({ include: fixed || edited, value: box.checked }));
    } else if (property.type === 'string' && property.enum !== undefined) {
      const select = element(doc, 'select');
      if (!required.has(key) && !hasDefault) select.append(element(doc, 'option', { value: '' }, '—'));
      for (const value of property.enum) select.append(element(doc, 'option', { value }, value));
      select.value = typeof initial === 'string' ? initial : '';
      markEdited(select);
      label.append(select);
      readers.set(key, () => ({ include: fixed || edited || select.value !== '', value: select.value }));
    } else if (property.type === 'string') {
      const input = element(doc, 'input', { type: 'text', maxlength: String(property.maxLength ?? TASK_LIMITS.parametersBytes) });
      input.value = typeof initial === 'string' ? initial : '';
      markEdited(input);
      label.append(input);
      readers.set(key, () => ({ include: fixed || edited || input.value !== '', value: input.value }));
    } else if (property.type === 'number' || property.type === 'integer') {
      const input = element(doc, 'input', { type: 'number', step: property.type === 'integer' ? '1' : 'any' });
      if (property.minimum !== undefined) input.min = String(property.minimum);
      if (property.maximum !== undefined) input.max = String(property.maximum);
      input.value = typeof initial === 'number' ? String(initial) : '';
      markEdited(input);
      label.append(input);
      readers.set(key, () => {
        const include = fixed || edited || input.value.trim() !== '';
        if (!include) return { include };
        if (input.value.trim() === '') throw new TaskError('task_invalid_parameters');
        return { include, value: Number(input.value) };
      });
    } else {
      const area = element(doc, 'textarea', { rows: '3' });
      area.value = hasDefault ? JSON.stringify(initial, null, 2) : '';
      markEdited(area);
      label.append(area);
      readers.set(key, () => {
        const include = fixed || edited || area.value !== '';
        if (!include) return { include };
        try {
          return { include, value: canonicalJson(JSON.parse(area.value), TASK_LIMITS.parametersBytes).value };
        } catch {
          throw new TaskError('task_invalid_parameters');
        }
      });
    }
    fields.push(label);
  }
  return {
    fields,
    read: () => {
      const parameters: Record<string, unknown> = {};
      for (const [key, reader] of readers) {
        const { include, value } = reader();
        if (include) parameters[key] = value;
      }
      return parameters;
    },
  };
}
