// The source folders stand on floors; a module imports only from its own
// floor or below, a feature folder does not import another feature, and no
// files import each other in a circle (type imports count: a circle of types
// still ties the files together).
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { describe, expect, it } from 'vitest';

const SRC = resolve(__dirname, '../../../src');

/**
 * The floors of src/, bottom up. A folder named with its subfolder
 * ("contracts/tools") stands on its own floor apart from its parent; main.ts
 * stands with app, env.d.ts with bridge.
 */
const FLOORS: readonly (readonly string[])[] = [
  ['bridge', 'i18n', 'assets', 'styles'],
  ['state'],
  // The contracts the page shares with its workers: tools, then user data, then tasks.
  ['contracts/tools'],
  ['contracts/user-data'],
  ['contracts/tasks'],
  ['workspace'],
  ['market'],
  ['workers'],
  ['shell'],
  ['chart'],
  ['indicators'],
  ['features'],
  ['capabilities'],
  ['user-data'],
  ['tasks'],
  ['assistant'],
  ['app'],
];

const LAYERS: Record<string, number> = Object.fromEntries(FLOORS.flatMap((floor, rank) => floor.map((folder) => [folder, rank])));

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

/** The source file a relative import names, among `known` (a path without ".ts" or a folder's index). */
function importedFile(file: string, spec: string, known: ReadonlySet<string>): string | null {
  const target = resolve(dirname(file), spec);
  for (const candidate of [target, `${target}.ts`, join(target, 'index.ts')]) if (known.has(candidate)) return candidate;
  return null;
}

/** Every set of files that import each other in a circle, each listed from its first file in path order. */
function fileCircles(files: Array<{ file: string; text: string }>): string[] {
  const known = new Set(files.map(({ file }) => file));
  const edges = new Map(
    files.map(({ file, text }) => [
      file,
      importsOf(text)
        .filter((spec) => spec.startsWith('.'))
        .map((spec) => importedFile(file, spec, known))
        .filter((target): target is string => target !== null),
    ]),
  );
  // Tarjan's strongly connected components; a component of two or more files is a circle.
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const circles: string[] = [];
  const visit = (file: string) => {
    index.set(file, index.size);
    low.set(file, index.get(file)!);
    stack.push(file);
    onStack.add(file);
    for (const next of edges.get(file) ?? []) {
      if (!index.has(next)) {
        visit(next);
        low.set(file, Math.min(low.get(file)!, low.get(next)!));
      } else if (onStack.has(next)) {
        low.set(file, Math.min(low.get(file)!, index.get(next)!));
      }
    }
    if (low.get(file) !== index.get(file)) return;
    const component: string[] = [];
    let member: string;
    do {
      member = stack.pop()!;
      onStack.delete(member);
      component.push(member);
    } while (member !== file);
    if (component.length > 1) circles.push(component.map((path) => relative(SRC, path)).sort().join(' <-> '));
  };
  for (const file of [...known].sort()) if (!index.has(file)) visit(file);
  return circles.sort();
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
  const tree = () => sourceFiles(SRC).map((file) => ({ file, text: readFileSync(file, 'utf8') }));
  const at = (path: string, text: string) => ({ file: join(SRC, path), text });

  it('no module imports a layer above its own or another feature, and no files form a circle', () => {
    const files = tree();
    expect(files.length).toBeGreaterThan(10);
    expect(layerViolations(files)).toEqual([]);
    expect(fileCircles(files)).toEqual([]);
  });

  it('reports upward imports, imports between features and unknown folders', () => {
    const problems = layerViolations([
      at('state/a.ts', "import { b } from '../shell/layout';"),
      at('features/search/a.ts', "export { c } from '../watchlist/list';"),
      at('features/search/b.ts', "import '../../market/catalog';\nimport { d } from './own';"),
      at('misc/a.ts', ''),
      at('market/a.ts', "const m = await import('../app/startup');"),
      at('workers/a.ts', "import { c } from '../contracts/tools';"),
      at('contracts/tools/a.ts', "import { r } from '../../capabilities/registry';"),
      at('contracts/tools/b.ts', "import type { T } from '../tasks/manifest';"),
      at('contracts/tasks/a.ts', "import { u } from '../user-data/limits';"),
    ]);
    expect(problems).toHaveLength(6);
    expect(problems.join('\n')).toMatch(/tools\/a\.ts .*registry/);
    expect(problems.join('\n')).toMatch(/tools\/b\.ts .*tasks\/manifest/);
    expect(problems.join('\n')).toMatch(/state\/a\.ts .*shell/);
    expect(problems.join('\n')).toMatch(/another feature/);
    expect(problems.join('\n')).toMatch(/misc has no layer/);
    expect(problems.join('\n')).toMatch(/market\/a\.ts .*app/);
  });

  it('reports each circle of files once, through type imports and folder indexes too', () => {
    const circles = fileCircles([
      // A circle of three on one floor, closed by a type import.
      at('chart/a.ts', "import { b } from './b';"),
      at('chart/b.ts', "export { c } from './c';"),
      at('chart/c.ts', "import type { A } from './a';"),
      // Two files through a folder's index.
      at('market/x/index.ts', "export * from '../y';"),
      at('market/y.ts', "import { x } from './x';"),
      // A chain that comes back to no file, and an import of a file that does not exist.
      at('state/p.ts', "import { q } from './q';\nimport { r } from './r';"),
      at('state/q.ts', "import { r } from './r';"),
      at('state/r.ts', "import { gone } from './gone';"),
    ]);
    expect(circles).toEqual(['chart/a.ts <-> chart/b.ts <-> chart/c.ts', 'market/x/index.ts <-> market/y.ts']);
  });
});
