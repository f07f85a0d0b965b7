// The wizard's chunks, imported by the entries alone (see chunks.ts).
export const CHUNK_LOADERS = {
  post: () => import("./views/post/post_creation"),
  "step-1": () => import("./views/post/hobby_step"),
  "step-2": () => import("./views/post/describe_step"),
  "step-3": () => import("./views/post/location_step"),
  "step-4": () => import("./views/post/image_step"),
};
