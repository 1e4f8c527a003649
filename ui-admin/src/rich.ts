// The same sanitising and maths typesetting as the student app, so a script reads alike on
// both sides.
import "katex/dist/katex.min.css";

export { richHtml } from "../../ui-student/src/rich";
