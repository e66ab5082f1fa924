// The little of jsdom's API that the page document test uses; the package
// ships no type declarations of its own.
declare module 'jsdom' {
  export class JSDOM {
    constructor(html: string);
    readonly window: Window & typeof globalThis;
  }
}
