import { describe, expect, it } from 'vitest';
import { helpTools } from '../../../../src/capabilities/help/help_tool';
import { HELP_GUIDE_MAX_CHARS, HELP_MANUAL, HELP_TOPICS } from '../../../../src/capabilities/help/guides';
import { familyRuntime } from './harness';

describe('help family', () => {
  it('serves each topic and lists one app-scoped read tool', async () => {
    const { runtime, call } = familyRuntime({ help: helpTools() });
    expect(runtime.describe().map((tool) => [tool.wireName, tool.effect, tool.scope])).toEqual([['cv_ai_help', 'read', 'app']]);
    for (const topic of HELP_TOPICS) {
      const reply = await call('cv.ai.help', { topic });
      expect(reply).toMatchObject({ status: 'ok', data: { topic, guide: HELP_MANUAL[topic] } });
    }
  });

  it.each([
    [{ topic: 'charts' }, '$.topic', 'unsupported_value'],
    [{}, '$.topic', 'required_field_missing'],
    [{ topic: 'chart', extra: 1 }, '$.extra', 'unexpected_field'],
  ])('refuses %j at %s', async (input, path, reason) => {
    const { call } = familyRuntime({ help: helpTools() });
    expect(await call('cv.ai.help', input)).toMatchObject({ status: 'error', code: 'invalid_request', path, reason });
  });

  it('gives every guide its heading and keeps the order of the tool names it teaches', () => {
    const headings = Object.fromEntries(HELP_TOPICS.map((topic) => [topic, HELP_MANUAL[topic].split('\n')[0]]));
    expect(headings).toEqual({
      overview: 'Corvane Zozi current AI capability map:',
      chart: 'Chart rules:',
      market: 'Market data rules:',
      indicator: 'Indicator rules:',
      drawing: 'Drawing rules:',
      data: 'User data rules:',
      task: 'Task rules:',
      files: 'Result file rules:',
    });
    for (const topic of HELP_TOPICS) {
      const guide = HELP_MANUAL[topic];
      expect(guide.length).toBeLessThanOrEqual(HELP_GUIDE_MAX_CHARS);
      expect(guide.split('\n').slice(1).every((line) => line.startsWith('- '))).toBe(true);
    }
    const overview = HELP_MANUAL.overview;
    const order = ['cv_context_get', 'cv_indicator_guide', 'cv_drawings_types', 'cv_data_guide', 'cv_task_guide', 'cv_result_save_file'];
    const positions = order.map((name) => overview.indexOf(name));
    expect(positions.every((position) => position >= 0)).toBe(true);
    expect([...positions].sort((a, b) => a - b)).toEqual(positions);
  });
});
