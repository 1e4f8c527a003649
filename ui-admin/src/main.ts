import "./style.css";
import "katex/dist/katex.min.css";
import { startConsole } from "./app";

const root = document.getElementById("root");
if (root) startConsole(root);
