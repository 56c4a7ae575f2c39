// The licence notice of the npm packages bundled into the packaged web UI:
// for each package that an esbuild metafile lists an input of, its name,
// version, declared licence and the text of each licence or notice file it
// ships (or, for a package that ships none, what its package.json declares). build.mjs writes it with --licences FILE; the install puts it
// under share/doc.

import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const LICENCE_FILE = /^(licen[cs]e|copying|notice)(\.[a-z]+)?$/i;

// "node_modules/@scope/name/…" or "node_modules/name/…" → the package folder.
function packageFolder(input) {
  const match = /(?:^|\/)node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(input);
  return match === null ? null : input.slice(0, match.index + match[0].length - 1).replace(/^\//, '');
}

/** The notice text for the packages behind `inputs` (metafile input paths relative to `root`). */
export function licenceNotice(root, inputs) {
  const folders = [...new Set(inputs.map(packageFolder).filter((folder) => folder !== null))].sort();
  const sections = folders.map((folder) => {
    const dir = join(root, folder);
    const manifest = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
    const files = readdirSync(dir).filter((name) => LICENCE_FILE.test(name)).sort();
    if (files.length === 0 && typeof manifest.license !== 'string') {
      throw new Error(`${manifest.name} ships no licence file and declares no licence`);
    }
    const author = typeof manifest.author === 'string' ? manifest.author : manifest.author?.name;
    const texts =
      files.length > 0
        ? files.map((name) => `--- ${name} ---\n${readFileSync(join(dir, name), 'utf8').trimEnd()}\n`)
        : [`The package ships no licence file; its package.json declares ${manifest.license}${author ? ` (author: ${author})` : ''}.\n`];
    const home = typeof manifest.homepage === 'string' ? `\n${manifest.homepage}` : '';
    return `=== ${manifest.name} ${manifest.version} (${manifest.license ?? 'see below'})${home}\n\n${texts.join('\n')}`;
  });
  if (sections.length === 0) throw new Error('no bundled package found');
  return (
    'Corvane Zozi: third-party software in the packaged web user interface\n' +
    'The page bundles these npm packages; each is distributed under the licence below.\n\n' +
    sections.join('\n')
  );
}
