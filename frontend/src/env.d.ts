// Values the build puts into the bundles.

/** Paths of the packaged worker scripts, keyed by worker kind (set by build.mjs). */
declare const __CORVANE_WORKER_URLS__: Record<string, string>;

/** Paths of the packaged images, keyed by image (set by build.mjs). */
declare const __CORVANE_IMAGE_URLS__: Record<string, string>;

/** A connector source file, embedded as its text (build.mjs). */
declare module '*.cvc' {
  const text: string;
  export default text;
}

/** A style sheet, bundled into the page's one style sheet by its import (build.mjs). */
declare module '*.css';
