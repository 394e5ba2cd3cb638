/**
 * Saves a document whole without letting an older save land after a newer one: keystrokes
 * arrive faster than the core writes, and calls in flight may finish in any order. One save
 * runs at a time; while it runs only the newest waiting value is kept.
 */
export function createSaveQueue<T>(
  save: (value: T) => Promise<unknown>,
  onError: (err: unknown) => void,
  onSaved: (answer: unknown) => void = () => {},
) {
  let running = false;
  let waiting: { value: T } | null = null;

  const next = (): void => {
    if (!waiting) {
      running = false;
      return;
    }
    const { value } = waiting;
    waiting = null;
    running = true;
    save(value).then(onSaved, onError).finally(next);
  };

  return (value: T): void => {
    waiting = { value };
    if (!running) next();
  };
}
