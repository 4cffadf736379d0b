// Numbers written with the digit grouping of the user's locale (1,024 in English).
// One formatter for all: building one per call is slow enough to show up per poll.
const formatter = new Intl.NumberFormat();

export function groupedNumber(value: number): string {
  return formatter.format(value);
}
