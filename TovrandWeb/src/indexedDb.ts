// One object store in an IndexedDB database of its own, one transaction per call. Every tab of
// the origin sees the same store, and a transaction begun after another one completed reads what
// that one wrote (which localStorage, cached per tab, does not promise).

/** Runs `act` in one transaction; resolves with its request's result once the transaction commits. */
export async function inObjectStore<T>(
  factory: IDBFactory,
  database: string,
  store: string,
  mode: IDBTransactionMode,
  act: (store: IDBObjectStore) => IDBRequest,
  fail: (message: string) => Error,
): Promise<T> {
  const db = await new Promise<IDBDatabase>((resolve, reject) => {
    const request = factory.open(database, 1);
    request.onupgradeneeded = () => request.result.createObjectStore(store);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(fail(`IndexedDB: ${request.error?.message ?? 'open failed'}`));
  });
  try {
    return await new Promise<T>((resolve, reject) => {
      const tx = db.transaction(store, mode);
      const request = act(tx.objectStore(store));
      tx.oncomplete = () => resolve(request.result as T);
      tx.onerror = () => reject(fail(`IndexedDB: ${tx.error?.message ?? 'failed'}`));
      tx.onabort = () => reject(fail(`IndexedDB: ${tx.error?.message ?? 'aborted'}`));
    });
  } finally {
    db.close();
  }
}
