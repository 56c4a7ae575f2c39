// Builds the packaged web UI: exactly index.html, one style sheet, one main
// script, the securities catalog's aliases script (which the main script
// imports after start-up), six worker scripts and one SVG image, with
// content-hash names.
//
//   node build.mjs                 writes dist/
//   node build.mjs --copy-to DIR   also writes DIR (the native build packs that copy)
//   node build.mjs --licences FILE  also writes the licence notice of the bundled npm
//                                  packages to FILE (the install ships it)
//   node build.mjs --catalog FILE --copy-to DIR
//                                  embeds the securities catalog FILE (JSON of the
//                                  generator's table, e.g. from tools/synthetic-catalog.mjs)
//                                  and writes DIR only, never dist/ (benchmarks)
//
// Output is staged first and published file by file with renames, so a
// concurrent build or reader never sees a half-written file.

import * as esbuild from 'esbuild';
import { createHash, randomBytes } from 'node:crypto';
import {
  copyFileSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  renameSync,
  rmSync,
  unlinkSync,
  writeFileSync,
} from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { licenceNotice } from './tools/third-party-licences.mjs';

const root = dirname(fileURLToPath(import.meta.url));

const WORKERS = [
  { kind: 'indicatorValidator', entry: 'src/workers/indicator/validator.worker.ts' },
  { kind: 'indicatorExecution', entry: 'src/workers/indicator/execution.worker.ts' },
  { kind: 'taskRuntime', entry: 'src/workers/tasks/runtime.worker.ts' },
  { kind: 'dataRuntime', entry: 'src/workers/data/runtime.worker.ts' },
  { kind: 'mcpMessageReader', entry: 'src/workers/mcp_message/reader.worker.ts' },
  { kind: 'bridgePayloadReader', entry: 'src/bridge/payload.worker.ts' },
];

// Images the main script refers to by path, copied under content-hash names.
const IMAGES = [{ key: 'bjseLogo', source: 'src/assets/bjse-logo.svg', name: 'bjse-logo' }];

const common = {
  absWorkingDir: root,
  bundle: true,
  format: 'esm',
  platform: 'browser',
  target: ['es2022', 'safari16'],
  minify: true,
  charset: 'utf8',
  legalComments: 'none',
  sourcemap: false,
  metafile: true,
  write: true,
  logLevel: 'warning',
  entryNames: 'assets/[name]-[hash]',
  assetNames: 'assets/[name]-[hash]',
  publicPath: '/',
  // Reference connector sources are embedded as text.
  loader: { '.cvc': 'text' },
};

function parseArgs(argv) {
  const options = { copyTo: [], catalog: null, licences: null };
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--copy-to' && i + 1 < argv.length) {
      options.copyTo.push(argv[i + 1]);
      i += 1;
    } else if (argv[i] === '--licences' && i + 1 < argv.length) {
      options.licences = argv[i + 1];
      i += 1;
    } else if (argv[i] === '--catalog' && i + 1 < argv.length) {
      options.catalog = argv[i + 1];
      i += 1;
    } else {
      throw new Error(`unknown argument ${argv[i]}`);
    }
  }
  return options;
}

// Eight base32 characters of the content's SHA-256, like esbuild's [hash].
function contentHash(bytes) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  const digest = createHash('sha256').update(bytes).digest();
  let bits = 0;
  let value = 0;
  let out = '';
  for (const byte of digest) {
    value = (value << 8) | byte;
    bits += 8;
    while (bits >= 5 && out.length < 8) {
      out += alphabet[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
    value &= (1 << bits) - 1;
    if (out.length === 8) break;
  }
  return out;
}

function copyImages(staging) {
  const urls = {};
  mkdirSync(join(staging, 'assets'), { recursive: true });
  for (const { key, source, name } of IMAGES) {
    const bytes = readFileSync(join(root, source));
    const extension = source.slice(source.lastIndexOf('.'));
    const file = `assets/${name}-${contentHash(bytes)}${extension}`;
    writeFileSync(join(staging, file), bytes);
    urls[key] = `/${file}`;
  }
  return urls;
}

// An output of esbuild's metafile (relative to root) as a path in staging.
function stagedPath(staging, file) {
  return relative(staging, join(root, file)).split(sep).join('/');
}

function outputsOf(result, staging) {
  return Object.keys(result.metafile.outputs).map((file) => stagedPath(staging, file));
}

function listFiles(dir, prefix = '') {
  const files = [];
  for (const entry of readdirSync(join(dir, prefix), { withFileTypes: true })) {
    const rel = prefix === '' ? entry.name : `${prefix}/${entry.name}`;
    if (entry.isDirectory()) files.push(...listFiles(dir, rel));
    else files.push(rel);
  }
  return files.sort();
}

// The packaged set is fixed: anything more or less is a build fault.
function checkPackagedSet(files) {
  const count = (pattern) => files.filter((file) => pattern.test(file)).length;
  const problems = [];
  if (!files.includes('index.html')) problems.push('no index.html');
  if (count(/\.css$/) !== 1) problems.push(`${count(/\.css$/)} style sheets`);
  if (count(/\.js$/) !== 2 + WORKERS.length) problems.push(`${count(/\.js$/)} scripts`);
  if (count(/\.svg$/) !== 1) problems.push(`${count(/\.svg$/)} SVG images`);
  if (count(/\.wasm$/) !== 0) problems.push('a .wasm file');
  const expected = 5 + WORKERS.length;
  if (files.length !== expected) problems.push(`${files.length} files instead of ${expected}: ${files.join(', ')}`);
  if (problems.length > 0) throw new Error(`packaged set is wrong: ${problems.join('; ')}`);
}

// The catalog's aliases must stay out of the main script, which only
// imports their script once start-up is done.
function checkAliasesApart(metafile, staging, script, aliasesUrl) {
  const bundled = Object.keys(metafile.inputs).filter((input) => /securities_catalog_aliases|securities-catalog:aliases/.test(input));
  const [, output] = Object.entries(metafile.outputs).find(([file]) => stagedPath(staging, file) === script);
  const imported = output.imports.some((entry) => entry.path === aliasesUrl && entry.kind === 'dynamic-import' && entry.external);
  if (bundled.length > 0 || !imported) {
    throw new Error(`the main script ${bundled.length > 0 ? `bundles ${bundled.join(', ')}` : 'does not import the aliases script'}`);
  }
}

// Replaces dest's files with staging's, each by an atomic rename; removes
// files that are no longer part of the set.
function publish(staging, dest, files) {
  mkdirSync(dest, { recursive: true });
  const tag = randomBytes(6).toString('hex');
  for (const file of files) {
    const target = join(dest, file);
    mkdirSync(dirname(target), { recursive: true });
    const temp = join(dirname(target), `.tmp-${tag}-${file.split('/').pop()}`);
    copyFileSync(join(staging, file), temp);
    renameSync(temp, target);
  }
  const keep = new Set(files);
  for (const file of listFiles(dest)) {
    const base = file.split('/').pop();
    if (!keep.has(file) && !base.startsWith('.tmp-')) {
      try {
        unlinkSync(join(dest, file));
      } catch (error) {
        if (error.code !== 'ENOENT') throw error;
      }
    }
  }
}

// Replaces the embedded securities catalog's modules by a table of the
// generator's shape ({header, rows: [{symbol, code, name, exchange, kind,
// aliases?}]}, as JSON), written as the generator writes the shipped ones.
async function catalogPlugin(file) {
  const { catalogModules } = await import('./tools/generate-catalog.mjs');
  const modules = catalogModules(JSON.parse(readFileSync(file, 'utf8')));
  return {
    name: 'securities-catalog',
    setup(build) {
      // the rows module as imported; the aliases module only as the entry of
      // its own script (the main script's import of it stays external)
      build.onResolve({ filter: /\/securities_catalog(\.ts)?$/ }, () => ({ path: 'rows', namespace: 'securities-catalog' }));
      build.onResolve({ filter: /\/securities_catalog_aliases(\.ts)?$/ }, (args) =>
        args.kind === 'entry-point' ? { path: 'aliases', namespace: 'securities-catalog' } : undefined,
      );
      build.onLoad({ filter: /.*/, namespace: 'securities-catalog' }, (args) => ({
        contents: modules[args.path],
        loader: 'ts',
        resolveDir: join(root, 'src/market'),
      }));
    },
  };
}

// The main script imports the catalog's aliases module dynamically; this
// points that import at the script built from it instead of bundling it, so
// that start-up neither loads nor parses the aliases.
function aliasesScriptPlugin(url) {
  return {
    name: 'securities-catalog-aliases-script',
    setup(build) {
      build.onResolve({ filter: /\/securities_catalog_aliases(\.ts)?$/ }, (args) => {
        if (args.kind !== 'dynamic-import') throw new Error(`${args.importer} imports the catalog's aliases statically`);
        return { path: url, external: true };
      });
    },
  };
}

async function build(options) {
  if (options.catalog !== null && options.copyTo.length === 0) throw new Error('--catalog needs --copy-to');
  const staging = mkdtempSync(join(root, '.dist-staging-'));
  try {
    const workerUrls = {};
    const inputs = [];
    await Promise.all(
      WORKERS.map(async ({ kind, entry }) => {
        const result = await esbuild.build({ ...common, entryPoints: [entry], outdir: staging });
        inputs.push(...Object.keys(result.metafile.inputs));
        const scripts = outputsOf(result, staging).filter((file) => file.endsWith('.js'));
        if (scripts.length !== 1) throw new Error(`worker ${kind} produced ${scripts.length} scripts`);
        workerUrls[kind] = `/${scripts[0]}`;
      }),
    );

    const imageUrls = copyImages(staging);
    const catalogPlugins = options.catalog === null ? [] : [await catalogPlugin(options.catalog)];
    const aliases = await esbuild.build({
      ...common,
      entryPoints: ['src/market/securities_catalog_aliases.ts'],
      outdir: staging,
      plugins: catalogPlugins,
    });
    const aliasesScripts = outputsOf(aliases, staging).filter((file) => file.endsWith('.js'));
    if (aliasesScripts.length !== 1) throw new Error(`the catalog's aliases produced ${aliasesScripts.length} scripts`);
    const aliasesUrl = `/${aliasesScripts[0]}`;
    const main = await esbuild.build({
      ...common,
      entryPoints: { index: 'src/main.ts' },
      outdir: staging,
      plugins: [...catalogPlugins, aliasesScriptPlugin(aliasesUrl)],
      define: {
        __CORVANE_WORKER_URLS__: JSON.stringify(workerUrls),
        __CORVANE_IMAGE_URLS__: JSON.stringify(imageUrls),
      },
    });
    const mainOutputs = outputsOf(main, staging);
    const script = mainOutputs.find((file) => /^assets\/index-[^/]+\.js$/.test(file));
    const sheet = mainOutputs.find((file) => /^assets\/index-[^/]+\.css$/.test(file));
    if (script === undefined || sheet === undefined) throw new Error('main build produced no script or no style sheet');
    checkAliasesApart(main.metafile, staging, script, aliasesUrl);
    inputs.push(...Object.keys(aliases.metafile.inputs), ...Object.keys(main.metafile.inputs));

    const page = readFileSync(join(root, 'index.html'), 'utf8')
      .replace('%MAIN_SCRIPT%', `/${script}`)
      .replace('%STYLE_SHEET%', `/${sheet}`);
    if (/<script(?![^>]*\ssrc=)[^>]*>|<style[\s>]|\sstyle=|\son[a-z]+=/i.test(page)) {
      throw new Error('index.html must carry no inline script or style');
    }
    writeFileSync(join(staging, 'index.html'), page);

    const files = listFiles(staging);
    checkPackagedSet(files);
    if (options.catalog === null) publish(staging, join(root, 'dist'), files);
    for (const dest of options.copyTo) publish(staging, dest, files);
    if (options.licences !== null) {
      const temporary = `${options.licences}.${randomBytes(6).toString('hex')}`;
      writeFileSync(temporary, licenceNotice(root, inputs));
      renameSync(temporary, options.licences);
    }
    return files;
  } finally {
    rmSync(staging, { recursive: true, force: true });
  }
}

try {
  const files = await build(parseArgs(process.argv.slice(2)));
  if (process.env.CORVANE_BUILD_QUIET !== '1') console.log(`frontend: ${files.length} files in dist/`);
} catch (error) {
  console.error(`frontend build failed: ${error.message ?? error}`);
  process.exit(1);
}
