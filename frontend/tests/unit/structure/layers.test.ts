// The source folders form layers; a module imports only from its own layer
// or below. A feature folder does not import another feature.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { describe, expect, it } from 'vitest';

const SRC = resolve(__dirname, '../../../src');

/** Rank of each top-level folder of src/; main.ts stands with app. */
const LAYERS: Record<string, number> = {
  bridge: 0,
  i18n: 0,
  assets: 0,
  styles: 0,
  state: 1,
  contracts: 2,
  workers: 2,
  workspace: 3,
  market: 4,
  shell: 5,
  chart: 6,
  indicators: 7,
  features: 8,
  capabilities: 9,
  'user-data': 10,
  tasks: 11,
  assistant: 12,
  app: 13,
};

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.ts$/.test(entry.name) ? [path] : [];
  });
}

interface Place {
  layer: string;
  feature: string | null;
}

function placeOf(file: string): Place {
  const parts = relative(SRC, file).split(sep);
  if (parts.length === 1) return { layer: parts[0] === 'env.d.ts' ? 'bridge' : 'app', feature: null };
  const nested = `${parts[0]}/${parts[1]}`;
  const layer = nested in LAYERS ? nested : parts[0]!;
  return { layer, feature: layer === 'features' && parts.length > 2 ? parts[1]! : null };
}

function importsOf(text: string): string[] {
  const found: string[] = [];
  const pattern = /(?:^|\n)\s*(?:import|export)\s[^;]*?from\s*['"]([^'"]+)['"]|import\(\s*['"]([^'"]+)['"]\s*\)|(?:^|\n)\s*import\s*['"]([^'"]+)['"]/g;
  for (const match of text.matchAll(pattern)) found.push((match[1] ?? match[2] ?? match[3])!);
  return found;
}

function layerViolations(files: Array<{ file: string; text: string }>): string[] {
  const problems: string[] = [];
  for (const { file, text } of files) {
    const from = placeOf(file);
    if (!(from.layer in LAYERS)) {
      problems.push(`${relative(SRC, file)}: folder ${from.layer} has no layer`);
      continue;
    }
    for (const spec of importsOf(text)) {
      if (!spec.startsWith('.')) continue;
      const target = resolve(dirname(file), spec);
      // Build configuration shared with the native side (frontend/*.json) is the one outside import.
      if (!target.startsWith(SRC + sep)) {
        if (!(dirname(target) === dirname(SRC) && target.endsWith('.json'))) {
          problems.push(`${relative(SRC, file)} imports ${spec} from outside src/`);
        }
        continue;
      }
      const to = placeOf(target);
      const rankFrom = LAYERS[from.layer]!;
      const rankTo = LAYERS[to.layer];
      if (rankTo === undefined || rankTo > rankFrom) {
        problems.push(`${relative(SRC, file)} (${from.layer}) imports ${spec} (${to.layer}) from a layer above`);
      } else if (from.feature !== null && to.feature !== null && from.feature !== to.feature) {
        problems.push(`${relative(SRC, file)} imports another feature: ${spec}`);
      }
    }
  }
  return problems;
}

describe('source layers', () => {
  it('no module imports a layer above its own or another feature', () => {
    const files = sourceFiles(SRC).map((file) => ({ file, text: readFileSync(file, 'utf8') }));
    expect(files.length).toBeGreaterThan(10);
    expect(layerViolations(files)).toEqual([]);
  });

  it('reports upward imports, imports between features and unknown folders', () => {
    const at = (path: string, text: string) => ({ file: join(SRC, path), text });
    const problems = layerViolations([
      at('state/a.ts', "import { b } from '../shell/layout';"),
      at('features/search/a.ts', "export { c } from '../watchlist/list';"),
      at('features/search/b.ts', "import '../../market/catalog';\nimport { d } from './own';"),
      at('misc/a.ts', ''),
      at('market/a.ts', "const m = await import('../app/startup');"),
      at('workers/a.ts', "import { c } from '../contracts/tools';"),
      at('contracts/tools/a.ts', "import { r } from '../../capabilities/registry';"),
    ]);
    expect(problems).toHaveLength(5);
    expect(problems.join('\n')).toMatch(/tools\/a\.ts .*registry/);
    expect(problems.join('\n')).toMatch(/state\/a\.ts .*shell/);
    expect(problems.join('\n')).toMatch(/another feature/);
    expect(problems.join('\n')).toMatch(/misc has no layer/);
    expect(problems.join('\n')).toMatch(/market\/a\.ts .*app/);
  });
});
