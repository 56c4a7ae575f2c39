// The source hash the tools report and the stored records keep: the
// lower-case hexadecimal SHA-256 of a text's UTF-8 bytes.

/**
 * The source hash of connectors and tasks; rejects with the plain error
 * "source_hash_unavailable" where there is no Web Crypto digest (callers
 * with a failure of their own check for the digest first).
 */
export async function computeSourceHash(source: string, crypto: Crypto | undefined = globalThis.crypto): Promise<string> {
  const subtle = crypto?.subtle;
  if (subtle?.digest === undefined) throw new Error('source_hash_unavailable');
  const digest = await subtle.digest('SHA-256', new TextEncoder().encode(source));
  return Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, '0')).join('');
}
