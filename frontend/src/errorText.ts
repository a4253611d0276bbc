// The text a failed call or a thrown value shows on the page.
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
