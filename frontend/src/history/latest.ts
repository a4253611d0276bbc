// Asks again and again, but hands on only the answer to the latest ask: an
// answer overtaken by a later one's must not put older data back.
export function latestOnly<T>(
  ask: () => Promise<T>,
  apply: (answer: T) => void,
  fail: (e: unknown) => void,
): () => void {
  let asked = 0;
  return () => {
    const mine = ++asked;
    ask().then(
      (answer) => mine === asked && apply(answer),
      (e: unknown) => mine === asked && fail(e),
    );
  };
}
