// Placeholder bundle until the browser application is built into ui/.
document.getElementById("root").textContent = "Zanu Code";
