// Numbers written with the digit grouping of the user's locale (1,024 in English). Under the C or
// POSIX locale the runtime offers no grouping at all ("3000000") beside fixed texts such as
// "4,096", so English grouping stands in for it there.
// One formatter for all: building one per call is slow enough to show up per poll.

/** True for the C and POSIX locales as a runtime names them ("C", "C.UTF-8", "en-US-u-va-posix"). */
export function isPosixLocale(tag: string): boolean {
  return /^(c|posix)([._@]|$)/i.test(tag) || /-posix(-|$)/i.test(tag);
}

/**
 * The locale to group numbers in, from the runtime's language (`navigator.language`) and the
 * locale its number formatting resolves to by default.
 */
export function groupingLocale(language: string, numberLocale: string): string {
  return isPosixLocale(language) || isPosixLocale(numberLocale) ? "en" : numberLocale;
}

const formatter = new Intl.NumberFormat(
  groupingLocale(globalThis.navigator?.language ?? "", new Intl.NumberFormat().resolvedOptions().locale),
);

export function groupedNumber(value: number): string {
  return formatter.format(value);
}
