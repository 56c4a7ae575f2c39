// User-visible texts live in the features' message tables: a Chinese text
// anywhere else in the sources is a text the English rendering would miss.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { englishTables, messageTables } from '../../../src/i18n/messages';
import { translateText } from '../../../src/i18n/translate';
import '../../../src/app/startup';
import '../../../src/app/ai_panel';
import '../../../src/app/indicators';
import '../../../src/chart/controller';
import '../../../src/features/market_panel/panel';
import '../../../src/features/chart_controls/controls';
import '../../../src/features/object_manager/panel';
import '../../../src/features/drawings';
import '../../../src/tasks/messages';

const SRC = resolve(__dirname, '../../../src');
// Data, not interface text: catalog rows and provider names as they are
// listed, the translator's own Chinese-to-English data, the reference
// task and the connector guide (sources shown as code), and the fixed texts
// handed to AI clients (guide, template, repair prompt).
const DATA_MODULES = new Set([
  'market/securities_catalog.ts',
  'market/securities_catalog_aliases.ts',
  'market/instruments.ts',
  'i18n/english.ts',
  'i18n/translate.ts',
  'contracts/tasks/example.ts',
  'user-data/tools/guide.ts',
  'indicators/authoring_texts.ts',
]);

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return entry.name.endsWith('.ts') ? [path] : [];
  });
}

const CJK = /[\u3400-\u9fff\uff00-\uffef]/;

describe('message tables', () => {
  it('no Chinese text outside the message tables and the data modules (comments aside)', () => {
    const offenders = sources(SRC)
      .map((file) => relative(SRC, file))
      .filter((file) => !file.endsWith('messages.ts') && !DATA_MODULES.has(file))
      .filter((file) =>
        readFileSync(join(SRC, file), 'utf8')
          .split('\n')
          .some((line) => !/^\s*(\/\/|\*|\/\*)/.test(line) && CJK.test(line.replace(/\/\/.*$/, ''))),
      );
    expect(offenders).toEqual([]);
  });

  it('every feature declares one table, and no text is empty', () => {
    const tables = messageTables();
    expect([...tables.keys()].sort()).toEqual([
      'app',
      'assistant',
      'capability_tools',
      'chart',
      'chart_controls',
      'color_picker',
      'data_sources',
      'drawings',
      'indicator_management',
      'indicators',
      'market',
      'market_panel',
      'object_manager',
      'search',
      'settings',
      'shell',
      'task_errors',
      'task_tools',
      'tasks',
      'user_data',
      'user_data_errors',
      'watchlist',
    ]);
    for (const [feature, table] of tables) {
      for (const [key, text] of Object.entries(table)) expect(text, `${feature}.${key}`).not.toBe('');
    }
  });

  it('every table text has an English rendering without a Chinese character left', () => {
    const missing: string[] = [];
    for (const [feature, table] of messageTables()) {
      const english = englishTables().get(feature);
      for (const [key, text] of Object.entries(table)) {
        if (english?.[key] === undefined) missing.push(`${feature}.${key}: no English`);
        else if (CJK.test(translateText(text, 'en-US'))) missing.push(`${feature}.${key}: ${translateText(text, 'en-US')}`);
      }
    }
    expect(missing).toEqual([]);
  });
});
