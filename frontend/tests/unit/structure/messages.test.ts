// User-visible texts live in the features' message tables: a Chinese text
// anywhere else in the sources is a text the English rendering would miss.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { messageTables } from '../../../src/i18n/messages';
import '../../../src/app/startup';
import '../../../src/app/ai_panel';
import '../../../src/chart/controller';

const SRC = resolve(__dirname, '../../../src');
// Data, not interface text: catalog rows and provider names as they are listed.
const DATA_MODULES = new Set(['market/securities_catalog.ts', 'market/instruments.ts', 'user-data/tools/guide.ts']);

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
    expect([...tables.keys()].sort()).toEqual(['app', 'assistant', 'chart', 'data_sources', 'market', 'search', 'shell', 'user_data', 'user_data_errors']);
    for (const [feature, table] of tables) {
      for (const [key, text] of Object.entries(table)) expect(text, `${feature}.${key}`).not.toBe('');
    }
  });
});
