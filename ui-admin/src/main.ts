import "./style.css";
import { startConsole } from "./app";

const root = document.getElementById("root");
if (root) startConsole(root);
