// The check of an indicator inputs text as an AI tool gives it: the members
// given must be declared inputs and pass their type's rule; every other input
// keeps its current value, or its default, as the configuration form would
// (a value the form itself stored, such as an rgba() colour, stays valid).
// The first breach is reported with its path, reason and expected text.

import { parseJsonText } from '../../contracts/tools/canonical';
import { ValueValidationError, type ValidationReason } from '../../contracts/tools/errors';
import type { InputDefinition } from '../../indicators/definition';
import { isOnStep, splitColor, validInitial } from '../../indicators/input_form';

export const INDICATOR_INPUTS_LIMITS = Object.freeze({ inputsJsonBytes: 32768, textLength: 8192 });

const HEX_COLOR = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const RGB_COLOR = /^rgba?\(/i;

/** A colour as the form writes it: hex, or rgb()/rgba() with 0..255 components. */
function isColorText(value: unknown): boolean {
  if (typeof value !== 'string') return false;
  if (HEX_COLOR.test(value)) return true;
  return RGB_COLOR.test(value) && value === value.trim() && splitColor(value).understood;
}

function checkGiven(path: string, input: InputDefinition, value: unknown): void {
  const breach = (reason: ValidationReason, expected: string): never => {
    throw new ValueValidationError(path, reason, expected);
  };
  switch (input.type) {
    case 'number': {
      if (typeof value !== 'number' || !Number.isFinite(value)) breach('type_mismatch', 'finite number');
      const number = value as number;
      if ((input.min !== undefined && number < input.min) || (input.max !== undefined && number > input.max)) {
        const min = input.min === undefined ? '' : ` >= ${input.min}`;
        const max = input.max === undefined ? '' : ` <= ${input.max}`;
        breach('out_of_range', `number${min}${max}`);
      }
      if (!isOnStep(number, input.step, input.min)) {
        breach('step_mismatch', `step ${input.step}${input.min === undefined ? '' : ` from ${input.min}`}`);
      }
      return;
    }
    case 'boolean':
      if (typeof value !== 'boolean') breach('type_mismatch', 'boolean');
      return;
    case 'text': {
      const limit = input.maxLength ?? INDICATOR_INPUTS_LIMITS.textLength;
      if (typeof value !== 'string') breach('type_mismatch', 'string');
      if ((value as string).length > limit) breach('max_length_exceeded', `string length <= ${limit}`);
      return;
    }
    case 'color':
      if (!isColorText(value)) breach('invalid_color', '#RGB, #RGBA, #RRGGBB, #RRGGBBAA, rgb(r, g, b) or rgba(r, g, b, a)');
      return;
    case 'select':
      if (!input.options.some((option) => option.value === value)) {
        breach('invalid_option', `one of: ${input.options.map((option) => option.value).join(', ')}`);
      }
  }
}

/**
 * The inputs to run with: the given members over the current values (each
 * kept only while still valid for its input) over the defaults, in
 * declaration order. Throws CapabilityError("invalid_request"), a
 * ValueValidationError for a breach of the inputs.
 */
export function checkIndicatorInputs(
  inputsJson: string,
  inputs: Readonly<Record<string, unknown>>,
  current: Readonly<Record<string, unknown>> = {},
): Record<string, unknown> {
  const given = parseJsonText(inputsJson, INDICATOR_INPUTS_LIMITS.inputsJsonBytes).value;
  if (given === null || typeof given !== 'object' || Array.isArray(given)) {
    throw new ValueValidationError('inputsJson', 'type_mismatch', 'JSON object of indicator input fields');
  }
  const declared = Object.keys(inputs);
  for (const name of Object.keys(given)) {
    if (!Object.hasOwn(inputs, name)) {
      const names = declared.length === 0 ? '(none)' : declared.join(', ');
      throw new ValueValidationError(`inputsJson.${name}`, 'unknown_field', `one of: ${names}`);
    }
  }
  const values: Record<string, unknown> = {};
  for (const name of declared) {
    const input = inputs[name] as InputDefinition;
    if (Object.hasOwn(given, name)) {
      const value = (given as Record<string, unknown>)[name];
      checkGiven(`inputsJson.${name}`, input, value);
      values[name] = value;
    } else {
      values[name] = Object.hasOwn(current, name) && validInitial(input, current[name]) ? current[name] : input.default;
    }
  }
  return values;
}
