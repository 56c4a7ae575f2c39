// Every unit test runs in a DOM (happy-dom) with an in-memory IndexedDB.
import 'fake-indexeddb/auto';
