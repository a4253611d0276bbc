// Set at build time from the program's own version; may be ''.
declare const __QUILLOT_VERSION__: string;
