// English rendering of the Chinese interface. The page is written in
// Chinese; for "en-US" `translateText` maps one text by the fixed steps
// below, `translateTree` walks an element, and `startTranslator` keeps a
// subtree translated as the page changes it. Texts from outside the
// application (AI conversation, instrument names, marker texts, prediction
// descriptions) sit in excluded elements and are never touched.
//
// The three tables: exact (whole trimmed text), place names (the cities of
// the time-zone list) and substrings (longest first, on whatever no earlier
// step matched). The exact table is built from the features' message tables
// and their English declarations; keyed texts with placeholders give their
// fixed parts to the substring table.

import { englishTables, format, messageTables } from './messages';
import { EXACT_TEXTS, PLACE_NAMES, SUBSTRINGS } from './english';

export type Locale = 'zh-CN' | 'en-US';

const HAN = /[\u3400-\u9fff]/;
const FULL_WIDTH = /[\uff00-\uffef]/;
const PLACEHOLDER = /\{[a-zA-Z0-9_]+\}/g;

interface Dictionary {
  exact: Map<string, string>;
  place: Map<string, string>;
  /** Longest Chinese fragment first. */
  substrings: Array<[string, string]>;
  /** Keyed texts with placeholders ("从自选移除 {name}") → their English. */
  templates: Map<string, string>;
}

let dictionary: Dictionary | null = null;
let builtFrom = -1;

function fragmentsOf(chinese: string, english: string): Array<[string, string]> {
  const zh = chinese.split(PLACEHOLDER);
  const en = english.split(PLACEHOLDER);
  if (zh.length !== en.length) return [];
  return zh.flatMap((part, i) => (HAN.test(part) ? [[part, en[i]!] as [string, string]] : []));
}

function build(): Dictionary {
  const exact = new Map<string, string>(Object.entries(EXACT_TEXTS));
  const substrings = new Map<string, string>(Object.entries(SUBSTRINGS));
  const templates = new Map<string, string>();
  const english = englishTables();
  for (const [feature, table] of messageTables()) {
    const rendering = english.get(feature);
    if (rendering === undefined) continue;
    for (const [key, chinese] of Object.entries(table)) {
      const text = rendering[key];
      // Texts with Chinese characters or full-width punctuation ("max_completion_tokens（OpenAI）").
      if (text === undefined || !(HAN.test(chinese) || FULL_WIDTH.test(chinese))) continue;
      if (PLACEHOLDER.test(chinese)) {
        PLACEHOLDER.lastIndex = 0;
        templates.set(chinese, text);
        for (const [zh, en] of fragmentsOf(chinese, text)) if (!substrings.has(zh)) substrings.set(zh, en);
      } else if (!exact.has(chinese.trim())) {
        exact.set(chinese.trim(), text);
      }
      PLACEHOLDER.lastIndex = 0;
    }
  }
  return {
    exact,
    place: new Map(Object.entries(PLACE_NAMES)),
    substrings: [...substrings].sort((a, b) => b[0].length - a[0].length),
    templates,
  };
}

function current(): Dictionary {
  // Tables are declared as their modules load; rebuild when one was added.
  const size = messageTables().size + englishTables().size;
  if (dictionary === null || builtFrom !== size) {
    dictionary = build();
    builtFrom = size;
  }
  return dictionary;
}

const WHOLE_TEXT: Array<[RegExp, string]> = [
  [/^已显示 (\d+) \/ 共 (\d+) 条$/, 'Showing $1 / $2'],
  [/^已加载 (\d+) 条 · 下滑继续加载$/, '$1 loaded · scroll for more'],
  [/^共 (\d+) 条$/, '$1 results'],
  [/^卖(\d+)$/, 'Ask $1'],
  [/^买(\d+)$/, 'Bid $1'],
  [/^自定义价位 (\d+)$/, 'Custom level $1'],
  [/^价位 (\d+)$/, 'Level $1'],
  [/^1 日$/, '1 day'],
  [/^1 周$/, '1 week'],
  [/^1 月$/, '1 month'],
  [/^(\d+)分$/, '$1m'],
  [/^(\d+)小时$/, '$1h'],
  [/^1天$/, '1D'],
  [/^1月$/, '1M'],
  [/^3月$/, '3M'],
  [/^6月$/, '6M'],
  [/^1年$/, '1Y'],
];

const FAVORITE = /^(取消收藏|收藏)([\s\S]+)$/;
const ZONE_CITY = /^(\(UTC(?:[+-]\d{1,2}(?::\d{2})?)?\) )([\s\S]+)$/;
const DURATION = /^(\d+) (分钟|小时)$/;
const EDGES = /^(\s*)([\s\S]*?)(\s*)$/;

function translateCore(core: string, table: Dictionary): string {
  const known = table.exact.get(core) ?? table.place.get(core);
  if (known !== undefined) return known;

  const favorite = FAVORITE.exec(core);
  if (favorite !== null) {
    const name = translateText(favorite[2]!, 'en-US');
    return favorite[1] === '收藏' ? `Add ${name} to favorites` : `Remove ${name} from favorites`;
  }

  const zone = ZONE_CITY.exec(core);
  const city = zone === null ? undefined : table.place.get(zone[2]!);
  if (city !== undefined) return `${zone![1]}${city}`;

  const duration = DURATION.exec(core);
  if (duration !== null) {
    const unit = duration[2] === '分钟' ? 'minute' : 'hour';
    return `${duration[1]} ${unit}${duration[1] === '1' ? '' : 's'}`;
  }

  for (const [pattern, replacement] of WHOLE_TEXT) {
    if (pattern.test(core)) {
      core = core.replace(pattern, replacement);
      break;
    }
  }

  if (!HAN.test(core)) return core;
  for (const [chinese, english] of table.substrings) {
    if (core.includes(chinese)) core = core.split(chinese).join(english);
  }
  return core;
}

/** The rendering of one text in `locale`; unchanged for "zh-CN" and blank texts. */
export function translateText(text: string, locale: Locale | string): string {
  if (locale !== 'en-US') return text;
  const [, lead, core, trail] = EDGES.exec(text)!;
  if (core === '') return text;
  return `${lead}${translateCore(core!, current())}${trail}`;
}

/**
 * A keyed text with placeholders filled by outside values (instrument
 * names, messages of a peer), in `locale`: the template is rendered, the
 * values go in as they are. Such a text belongs in an element marked
 * `LOCALIZED`, so that the translator leaves the values alone.
 */
export function translateFormat(template: string, params: Record<string, string | number>, locale: Locale | string): string {
  const fill = (text: string) => format(text, params);
  if (locale !== 'en-US') return fill(template);
  const english = current().templates.get(template);
  if (english !== undefined) return fill(english);
  // A template without a declared rendering: its fixed parts only.
  return fill(template.split(/(\{[a-zA-Z0-9_]+\})/).map((part, i) => (i % 2 === 1 ? part : translateText(part, locale))).join(''));
}

/** The short form the page binds to its locale. */
export function translator(locale: Locale | string): (text: string) => string {
  return (text) => translateText(text, locale);
}

const ATTRIBUTES = ['aria-label', 'title', 'placeholder'] as const;
const EXTERNAL = 'ai-external-text';

/**
 * Marks an element whose own labels (aria-label, title, placeholder) and
 * own text were written in the page's language and may hold outside text,
 * such as an instrument name: the translator leaves them; its child
 * elements are translated as usual.
 */
export const LOCALIZED = 'data-localized';

/** Elements whose text comes from outside and stays as it is. */
function isExcluded(element: Element): boolean {
  return (
    element.classList.contains('symbol-result-name') ||
    element.classList.contains('marker-object-name') ||
    element.id === 'prediction-description' ||
    (element.localName === 'strong' && element.closest('.watchlist-row') !== null)
  );
}

function insideExternal(element: Element): boolean {
  return element.closest(`.${EXTERNAL}`) !== null;
}

function insideExcluded(element: Element | null): boolean {
  for (let node = element; node !== null; node = node.parentElement) {
    if (node.classList.contains(EXTERNAL) || isExcluded(node)) return true;
  }
  return false;
}

function translateNode(node: Text, locale: Locale | string): void {
  if (node.parentElement?.hasAttribute(LOCALIZED) === true) return;
  const text = node.data;
  const next = translateText(text, locale);
  if (next !== text) node.data = next;
}

function translateAttributes(element: Element, locale: Locale | string): void {
  if (element.hasAttribute(LOCALIZED)) return;
  for (const name of ATTRIBUTES) {
    const value = element.getAttribute(name);
    if (value === null) continue;
    const next = translateText(value, locale);
    if (next !== value) element.setAttribute(name, next);
  }
}

/** Translates `element` and its descendants, skipping external and excluded elements. */
export function translateTree(element: Element, locale: Locale | string): void {
  if (locale !== 'en-US' || insideExternal(element) || isExcluded(element)) return;
  translateAttributes(element, locale);
  for (const child of element.childNodes) {
    if (child.nodeType === 3) translateNode(child as Text, locale);
    else if (child.nodeType === 1) translateTree(child as Element, locale);
  }
}

/**
 * Translates `root` and keeps it translated: text changes, attribute changes
 * and added nodes are rendered as they happen. Nothing at all for "zh-CN".
 * Returns the observer (null for "zh-CN").
 */
export function startTranslator(root: Element, locale: Locale | string): MutationObserver | null {
  if (locale !== 'en-US') return null;
  translateTree(root, locale);
  const view = root.ownerDocument.defaultView;
  if (view === null) return null;
  const observer = new view.MutationObserver((records) => {
    for (const record of records) {
      const target = record.target;
      const element = target.nodeType === 1 ? (target as Element) : target.parentElement;
      if (element === null || insideExcluded(element)) continue;
      if (record.type === 'characterData') translateNode(target as Text, locale);
      else if (record.type === 'attributes') translateTree(element, locale);
      else {
        for (const added of record.addedNodes) {
          if (added.nodeType === 3) translateNode(added as Text, locale);
          else if (added.nodeType === 1) translateTree(added as Element, locale);
        }
      }
    }
  });
  observer.observe(root, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: [...ATTRIBUTES],
  });
  return observer;
}
