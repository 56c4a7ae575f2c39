// The shipped securities catalog file, read as the page reads it once fetched.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { parseEmbeddedCatalog, type EmbeddedCatalog } from '../../../src/market/embedded_catalog';

export const SHIPPED_CATALOG_FILE = resolve(__dirname, '../../../src/market/securities_catalog.json');

export const securitiesCatalog: EmbeddedCatalog = parseEmbeddedCatalog(readFileSync(SHIPPED_CATALOG_FILE, 'utf8'));
